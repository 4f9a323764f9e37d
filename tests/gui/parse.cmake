# The parse tab's "解析" action against the stand-in site, on real widgets offscreen.
add_executable(test_gui_parse ${CMAKE_CURRENT_LIST_DIR}/parse_tab.cpp)
target_include_directories(test_gui_parse PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_gui_parse PRIVATE kestrova_gui kestrova_site Qt6::Test
  PkgConfig::HTTPLIB Threads::Threads kestrova_options)
add_test(NAME test_gui_parse COMMAND test_gui_parse)
set_tests_properties(test_gui_parse PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# Play-address requests and answers on the real main window.
add_executable(test_gui_parse_play ${CMAKE_CURRENT_LIST_DIR}/parse_play.cpp)
target_include_directories(test_gui_parse_play PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_gui_parse_play PRIVATE kestrova_app kestrova_site kestrova_test_support
  Qt6::Test kestrova_options)
add_test(NAME test_gui_parse_play COMMAND test_gui_parse_play)
set_tests_properties(test_gui_parse_play PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
