# The folder picker and the donation dialog, offscreen, through the main window.
add_executable(test_gui_dialogs
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_picker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_donation.cpp)
target_include_directories(test_gui_dialogs PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_gui_dialogs PRIVATE kestrova_app kestrova_test_support Qt6::Test
  kestrova_options)
add_test(NAME test_gui_dialogs COMMAND test_gui_dialogs)
# Qt's folder dialog keeps its recent folders in the user's configuration: the test's go into
# the build tree, not the home folder of whoever runs it.
set_tests_properties(test_gui_dialogs PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/dialogs-config")
