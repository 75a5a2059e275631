# The writing side of the stream: timestamps, type numbering and the encoder.
target_sources(stream PRIVATE timestamp.cc type_registry.cc wire.cc zone_rules.cc encode_plan.cc encoder.cc)

if(CHAT_TESTS)
  add_executable(stream_writer_test timestamp_test.cc zone_rules_test.cc type_registry_test.cc
                                  wire_test.cc encoder_test.cc)
  target_link_libraries(stream_writer_test PRIVATE stream GTest::gtest_main GTest::gmock)
  gtest_discover_tests(stream_writer_test DISCOVERY_TIMEOUT 60)
endif()
