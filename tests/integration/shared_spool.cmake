# two built drivers sharing one spool folder
drv_add_test(shared_spool_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_spool_e2e_test.cpp
  LIBS drv_wire
  LABELS e2e)
add_dependencies(shared_spool_e2e_test drvlarna receiver-sim msgserver)
