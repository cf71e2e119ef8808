#pragma once
// What the tab channels carry for clipboard sharing: the chunk channels and paste
// outcomes shared by both threads, and the progress reports the window shows.

#include "ovrin-net/clipboard_chunks.hpp"
#include <ovrin-clipboard/progress_report.hpp>
