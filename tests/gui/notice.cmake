# The desktop notice when downloads run out, against a stand-in notification service on a
# private session bus that the test starts (skipped without dbus-daemon).
add_executable(test_gui_notice ${CMAKE_CURRENT_LIST_DIR}/notice_desktop.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/tasks_fixture.h)
target_link_libraries(test_gui_notice PRIVATE kestrova_app kestrova_site kestrova_test_support
  Qt6::Test Qt6::DBus kestrova_options)
target_include_directories(test_gui_notice PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME test_gui_notice COMMAND test_gui_notice)
set_tests_properties(test_gui_notice PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
