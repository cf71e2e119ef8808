// The wire tables wayland-scanner built from our XML: interface names, versions, and every
// message in opcode order with its signature. A message out of place shifts the opcodes of
// everything after it and breaks talking to a real compositor.

#include <gtest/gtest.h>

#include <ext-data-control-v1-client-protocol.h>
#include <ext-image-capture-source-v1-client-protocol.h>
#include <ext-image-copy-capture-v1-client-protocol.h>
#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>

#include <string>
#include <vector>

namespace {

// The name and signature of one wire message. The defaulted equality lets EXPECT_EQ compare whole
// vectors, so both content and order are checked.
struct Message {
  std::string name;
  std::string signature;
  bool operator==(const Message&) const = default;
};

// What one generated interface table must hold: the scanner's table to check, its expected name
// and version, and its requests and events in opcode order.
struct Expected {
  const wl_interface* interface;
  std::string name;
  int version;
  std::vector<Message> requests;
  std::vector<Message> events;
};

// Copies the first count entries of a generated wl_message array into comparable values. The C
// strings become std::string, so comparison is by text, not by pointer. A count of zero gives an
// empty vector without reading the list.
std::vector<Message> messages(const wl_message* list, int count) {
  std::vector<Message> out;
  for (int i = 0; i < count; ++i) out.push_back({list[i].name, list[i].signature});
  return out;
}

// Signatures use libwayland's letters: u uint, i int, f fixed, s string, o object, n new_id, a
// array, h file descriptor, and ? for nullable. A leading digit is the version that introduced the
// message, so "2?o?on" is a version-2 request.
TEST(ProtocolTables, MatchTheProtocolsOnTheWire) {
  const std::vector<Expected> expected{
      {&ext_image_capture_source_v1_interface, "ext_image_capture_source_v1", 1,
       {{"destroy", ""}},
       {}},
      {&ext_output_image_capture_source_manager_v1_interface, "ext_output_image_capture_source_manager_v1", 1,
       {{"create_source", "no"}, {"destroy", ""}},
       {}},
      {&ext_image_copy_capture_manager_v1_interface, "ext_image_copy_capture_manager_v1", 1,
       {{"create_session", "nou"}, {"create_pointer_cursor_session", "noo"}, {"destroy", ""}},
       {}},
      {&ext_image_copy_capture_session_v1_interface, "ext_image_copy_capture_session_v1", 1,
       {{"create_frame", "n"}, {"destroy", ""}},
       {{"buffer_size", "uu"}, {"shm_format", "u"}, {"dmabuf_device", "a"}, {"dmabuf_format", "ua"}, {"done", ""}, {"stopped", ""}}},
      {&ext_image_copy_capture_frame_v1_interface, "ext_image_copy_capture_frame_v1", 1,
       {{"destroy", ""}, {"attach_buffer", "o"}, {"damage_buffer", "iiii"}, {"capture", ""}},
       {{"transform", "u"}, {"damage", "iiii"}, {"presentation_time", "uuu"}, {"ready", ""}, {"failed", "u"}}},
      {&ext_image_copy_capture_cursor_session_v1_interface, "ext_image_copy_capture_cursor_session_v1", 1,
       {{"destroy", ""}, {"get_capture_session", "n"}},
       {{"enter", ""}, {"leave", ""}, {"position", "ii"}, {"hotspot", "ii"}}},
      {&ext_data_control_manager_v1_interface, "ext_data_control_manager_v1", 1,
       {{"create_data_source", "n"}, {"get_data_device", "no"}, {"destroy", ""}},
       {}},
      {&ext_data_control_device_v1_interface, "ext_data_control_device_v1", 1,
       {{"set_selection", "?o"}, {"destroy", ""}, {"set_primary_selection", "?o"}},
       {{"data_offer", "n"}, {"selection", "?o"}, {"finished", ""}, {"primary_selection", "?o"}}},
      {&ext_data_control_source_v1_interface, "ext_data_control_source_v1", 1,
       {{"offer", "s"}, {"destroy", ""}},
       {{"send", "sh"}, {"cancelled", ""}}},
      {&ext_data_control_offer_v1_interface, "ext_data_control_offer_v1", 1,
       {{"receive", "sh"}, {"destroy", ""}},
       {{"offer", "s"}}},
      {&zwp_virtual_keyboard_v1_interface, "zwp_virtual_keyboard_v1", 1,
       {{"keymap", "uhu"}, {"key", "uuu"}, {"modifiers", "uuuu"}, {"destroy", ""}},
       {}},
      {&zwp_virtual_keyboard_manager_v1_interface, "zwp_virtual_keyboard_manager_v1", 1,
       {{"create_virtual_keyboard", "on"}},
       {}},
      {&zwlr_virtual_pointer_v1_interface, "zwlr_virtual_pointer_v1", 2,
       {{"motion", "uff"}, {"motion_absolute", "uuuuu"}, {"button", "uuu"}, {"axis", "uuf"}, {"frame", ""}, {"axis_source", "u"}, {"axis_stop", "uu"}, {"axis_discrete", "uufi"}, {"destroy", ""}},
       {}},
      {&zwlr_virtual_pointer_manager_v1_interface, "zwlr_virtual_pointer_manager_v1", 2,
       {{"create_virtual_pointer", "?on"}, {"destroy", ""}, {"create_virtual_pointer_with_output", "2?o?on"}},
       {}},
  };
  // Each interface is checked in full with EXPECT rather than ASSERT, so one mismatch does not
  // hide others further down the list.
  for (const auto& e : expected) {
    // Tags any failure below with the interface name, since the checks are otherwise identical for
    // every entry.
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.interface->name, e.name);
    EXPECT_EQ(e.interface->version, e.version);
    // A request's opcode is its index in methods, so comparing the whole vector catches a reorder
    // as well as a wrong signature.
    EXPECT_EQ(messages(e.interface->methods, e.interface->method_count), e.requests);
    EXPECT_EQ(messages(e.interface->events, e.interface->event_count), e.events);
  }
}

// Enum and error values cross the wire as raw integers, so the generated constants must match the
// protocol's numbers exactly.
TEST(ProtocolTables, EnumValues) {
  EXPECT_EQ(EXT_IMAGE_COPY_CAPTURE_MANAGER_V1_OPTIONS_PAINT_CURSORS, 1);
  EXPECT_EQ(EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS, 1);
  EXPECT_EQ(EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED, 2);
  EXPECT_EQ(EXT_IMAGE_COPY_CAPTURE_FRAME_V1_ERROR_ALREADY_CAPTURED, 3);
  EXPECT_EQ(EXT_DATA_CONTROL_DEVICE_V1_ERROR_USED_SOURCE, 1);
  EXPECT_EQ(ZWP_VIRTUAL_KEYBOARD_V1_ERROR_NO_KEYMAP, 0);
  EXPECT_EQ(ZWP_VIRTUAL_KEYBOARD_V1_ERROR_INVALID_KEYMAP_FORMAT, 1);
  EXPECT_EQ(ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED, 0);
  EXPECT_EQ(ZWLR_VIRTUAL_POINTER_V1_ERROR_INVALID_AXIS_SOURCE, 1);
}

}  // namespace
