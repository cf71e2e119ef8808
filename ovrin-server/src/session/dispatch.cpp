/*
 * Acts on one reader item. Plain messages go to the router, clipboard messages go to the clipboard
 * service when the session has one, and a broken item ends the session with its failure.
 */
#include "session/dispatch.hpp"

#include <ovrin-log/log.hpp>

#include "log_targets.hpp"
#include "overloaded.hpp"

namespace ovrin::server {

DispatchOutcome dispatch_reader_item(ClientRouter& router, ClipboardService* clipboard, ReaderItem item) {
  return std::visit(Overloaded{
                        [&](reader_item::Message& it) { return router.route(it.message); },
                        [&](reader_item::Clipboard& it) -> DispatchOutcome {
                          // A null clipboard means the clipboard is not shared; the message is
                          // dropped with a debug log, and the session continues either way.
                          if (clipboard) {
                            clipboard->take_client_msg(std::move(it.message), std::move(it.payload));
                          } else {
                            log_session.debug("clipboard message dropped: the clipboard is not shared");
                          }
                          return dispatch_outcome::Continue{};
                        },
                        [&](reader_item::Broken& it) -> DispatchOutcome {
                          // The reader's failure is moved into Fail, which is the only outcome
                          // here that ends the session.
                          return dispatch_outcome::Fail{std::move(it.failure)};
                        },
                    },
                    item);
}

}  // namespace ovrin::server
