# protocol: the ANI2 frame codec, the stream decoder and the control messages.
set(WORKER_PROTOCOL_SOURCES
  src/protocol/packet_codec.cpp
  src/protocol/packet_decoder.cpp
  src/protocol/control_request.cpp
  src/protocol/control_reply.cpp
)
list(APPEND WORKER_SOURCES ${WORKER_PROTOCOL_SOURCES})
list(APPEND WORKER_TEST_SOURCES
  tests/protocol_codec_test.cpp
  tests/protocol_decoder_test.cpp
  tests/control_request_test.cpp
)
