// The developer window's settings: the same interface at its developer view, on request only.
#pragma once

#include "platform/shell/shell.h"

namespace client {

inline platform::shell::WindowConfig developer_window_config() {
  platform::shell::WindowConfig w;
  w.label = "developer";
  w.page = "index.html#developer";
  w.title = "Veltaro · 开发工具";
  w.size = {1000, 800};
  w.min_size = platform::shell::LogicalSize{600, 500};
  return w;
}

}  // namespace client
