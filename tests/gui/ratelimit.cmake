# "限速" on the task tab, offscreen: its place, its choices, and the program's limit it sets.
add_executable(test_gui_ratelimit ${CMAKE_CURRENT_LIST_DIR}/tasks_ratelimit.cpp)
target_link_libraries(test_gui_ratelimit PRIVATE kestrova_app kestrova_test_support Qt6::Test
  kestrova_options)
target_include_directories(test_gui_ratelimit PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME test_gui_ratelimit COMMAND test_gui_ratelimit)
set_tests_properties(test_gui_ratelimit PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
