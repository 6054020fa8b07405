# The companion device link manager, its records and snapshots.
list(APPEND CLIENT_SOURCES
  src/tessary_api/tessary_link.cpp
  src/tessary_api/tessary_local.cpp
  src/tessary_api/tessary_media_session.cpp
  src/tessary_api/tessary_owner.cpp
  src/tessary_api/tessary_pairing.cpp
  src/tessary_api/tessary_pairing_commands.cpp
  src/tessary_api/tessary_producer_report.cpp
  src/tessary_api/tessary_records.cpp
  src/tessary_api/tessary_snapshots.cpp
  src/tessary_api/tessary_usb_commands.cpp
  src/tessary_api/tessary_usb_manager.cpp
)
list(APPEND CLIENT_TEST_SOURCES
  tests/neighbour_tessary_test.cpp
)
