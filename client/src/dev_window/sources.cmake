# The developer window.
list(APPEND CLIENT_SOURCES
  src/dev_window/dev_window_open.cpp
)
