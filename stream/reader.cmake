# The reading side of the stream: the message cursor, the readers and the decoder.
target_sources(stream PRIVATE message_cursor.cc readers.cc decoder.cc)

if(CHAT_TESTS)
  set(reader_tests message_cursor_test.cc)
  foreach(t readers_test.cc decoder_test.cc)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t})
      list(APPEND reader_tests ${t})
    endif()
  endforeach()
  add_executable(stream_reader_test ${reader_tests})
  target_link_libraries(stream_reader_test PRIVATE stream GTest::gtest_main GTest::gmock)
  gtest_discover_tests(stream_reader_test DISCOVERY_TIMEOUT 60)
endif()
