# The reading side of the stream: the message cursor, the readers and the decoder.
target_sources(stream PRIVATE message_cursor.cc readers.cc decoder.cc)

# Clang 14 (the fuzz and sanitizer builds) has C++20 coroutines that Asio 1.22 does not detect,
# and its function sanitizer cannot emit coroutine frames ("Cannot represent a difference across
# sections"). Everything that links the stream library uses coroutines, so both go with it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(stream PUBLIC ASIO_HAS_CO_AWAIT=1)
  if(CHAT_SANITIZE OR CHAT_FUZZ)
    target_compile_options(stream PUBLIC -fno-sanitize=function)
  endif()
endif()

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
