# The tests' support library: the pseudo-terminal pair and the fakes (port library, window
# controls, message boxes, timers, settings) that unit tests and fuzz targets share.
add_library(kv_testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/pty_pair.cpp ${CMAKE_CURRENT_LIST_DIR}/pty_pair.h
                                  ${CMAKE_CURRENT_LIST_DIR}/pty_rate.cpp ${CMAKE_CURRENT_LIST_DIR}/pty_rate.h
                                  ${CMAKE_CURRENT_LIST_DIR}/fake_sio.h ${CMAKE_CURRENT_LIST_DIR}/fakes.h
                                  ${CMAKE_CURRENT_LIST_DIR}/manual_timer.h ${CMAKE_CURRENT_LIST_DIR}/memory_settings.h
                                  ${CMAKE_CURRENT_LIST_DIR}/fd.h ${CMAKE_CURRENT_LIST_DIR}/fake_line.h
                                  ${CMAKE_CURRENT_LIST_DIR}/wait_for.h ${CMAKE_CURRENT_LIST_DIR}/loopback.h)
# termios2 clashes with the C library's termios: never in one unit with another file.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pty_rate.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(kv_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kv_testsupport PUBLIC kv_core kv_serial kv_exchange kv_settings kv_engine)
set_target_properties(kv_testsupport PROPERTIES AUTOMOC OFF)
