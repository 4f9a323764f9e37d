# The uploader window, offscreen: its rules, lookups against the stand-in site, further pages
# against a scripted listing server, and batches of selected videos against the stand-in site.
add_executable(test_gui_uploader
  ${CMAKE_CURRENT_LIST_DIR}/uploader_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploader_reading.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploader_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploader_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploader_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploader_fixture.h)
target_include_directories(test_gui_uploader PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(test_gui_uploader PRIVATE kestrova_app kestrova_site kestrova_test_support
  Qt6::Test PkgConfig::HTTPLIB Threads::Threads kestrova_options)
add_test(NAME test_gui_uploader COMMAND test_gui_uploader)
set_tests_properties(test_gui_uploader PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# Not a test: puts the windows on screen for the README's pictures (scripts/screenshots-uploader).
add_executable(kestrova-uploader-shots ${CMAKE_CURRENT_LIST_DIR}/uploader_shots.cpp)
target_include_directories(kestrova-uploader-shots PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrova-uploader-shots PRIVATE kestrova_app kestrova_site kestrova_options)
