# The comment tab on the real main window, offscreen: queueing, saving, the site's limit and the
# failures a row can show.
add_executable(test_gui_comments
  ${CMAKE_CURRENT_LIST_DIR}/comments_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comments_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/comments_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comments_faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comments_subtitles.cpp)
target_include_directories(test_gui_comments PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_gui_comments PRIVATE kestrova_app kestrova_site kestrova_test_support
  Qt6::Test PkgConfig::HTTPLIB ZLIB::ZLIB Threads::Threads kestrova_options)
add_test(NAME test_gui_comments COMMAND test_gui_comments)
set_tests_properties(test_gui_comments PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
