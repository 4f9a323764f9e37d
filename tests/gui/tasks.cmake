# The video task list on the real main window, offscreen, against the stand-in site.
add_executable(test_gui_tasks
  ${CMAKE_CURRENT_LIST_DIR}/tasks_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/tasks_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks_control.cpp)
target_link_libraries(test_gui_tasks PRIVATE kestrova_app kestrova_site kestrova_test_support
  Qt6::Test kestrova_options)
target_include_directories(test_gui_tasks PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME test_gui_tasks COMMAND test_gui_tasks)
# No desktop session bus: the tests' finished downloads must not reach the developer's desktop.
set_tests_properties(test_gui_tasks PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
