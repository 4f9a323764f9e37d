# The main window, offscreen: layout, start-up folders, small handlers, message boxes.
add_executable(test_gui_window
  ${CMAKE_CURRENT_LIST_DIR}/window_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_behaviour.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_tips.cpp)
target_link_libraries(test_gui_window PRIVATE kestrova_app kestrova_site kestrova_test_support
                                              Qt6::Test kestrova_options)
target_include_directories(test_gui_window PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME test_gui_window COMMAND test_gui_window)
set_tests_properties(test_gui_window PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
