# Start-up's desktop shell and the embedded web interface it serves.
list(APPEND CLIENT_SOURCES
  src/lib/desktop.cpp
)
list(APPEND CLIENT_LINK platform_shell_desktop)
if(NOT VELTARO_FUZZ)
  # The interface as Vite built it (web/), packed into a table the program serves from.
  veltaro_asset_table(client_web_assets
    DIST ${VELTARO_WEB_DIST}
    FUNCTION client::embedded_web_assets
    DEPENDS ${VELTARO_WEB_STAMP}
    TARGETS web_dist)
  list(APPEND CLIENT_LINK client_web_assets)
endif()
