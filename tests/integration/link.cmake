# link integration tests
drv_add_test(tcp_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_connection_test.cpp
  LIBS drv_platform
  LABELS integration)

drv_add_test(msgserver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/msgserver_test.cpp
  LIBS drv_platform
  LABELS integration)
# The test runs the built server as its peer.
add_dependencies(msgserver_test msgserver)
target_compile_definitions(msgserver_test PRIVATE DRV_MSGSERVER_PATH="$<TARGET_FILE:msgserver>")

# The built driver's server link against misbehaving peers.
drv_add_test(driver_link_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_link_e2e_test.cpp
  LIBS drv_wire
  LABELS e2e)
add_dependencies(driver_link_e2e_test drvlarna msgserver)

# A name server that answers slowly, for the driver's lookup test.
add_executable(slow-dns ${CMAKE_CURRENT_LIST_DIR}/slow_dns.cpp)
target_link_libraries(slow-dns PRIVATE drv_warnings)
add_dependencies(driver_link_e2e_test slow-dns)
