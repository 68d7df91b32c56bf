# What the operator reads: the headless driver's operator lines and --check-config.
drv_add_test(operator_lines_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/operator_lines_e2e_test.cpp
  LIBS drv_base
  LABELS e2e)
add_dependencies(operator_lines_e2e_test drvlarna msgserver)
