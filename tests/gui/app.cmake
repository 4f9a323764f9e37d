# The program's start as the desktop sees it: --help and --version without any display (Qt told
# to use X, with no X server named: a window would abort), and the window's icon and desktop file
# name once it is up.
add_test(NAME app_help_without_display COMMAND kestrova --help)
add_test(NAME app_version_without_display COMMAND kestrova --version)
set_tests_properties(app_help_without_display app_version_without_display PROPERTIES
  ENVIRONMENT QT_QPA_PLATFORM=xcb
  ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
  FAIL_REGULAR_EXPRESSION "qt\\.qpa|Reinstalling|could not connect to display")
set_tests_properties(app_help_without_display PROPERTIES PASS_REGULAR_EXPRESSION
  "^Usage: kestrova .*Kestrova视频下载工具.*desktop menu.*kestrova-cli.*site\\.ini.*--version")
set_tests_properties(app_version_without_display PROPERTIES PASS_REGULAR_EXPRESSION
  "^kestrova ${PROJECT_VERSION}\n$")

add_executable(test_app_identity ${CMAKE_CURRENT_LIST_DIR}/app_identity.cpp)
target_include_directories(test_app_identity PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_app_identity PRIVATE kestrova_app kestrova_options)
target_compile_definitions(test_app_identity PRIVATE
  KESTROVA_PACKAGING_DIR="${PROJECT_SOURCE_DIR}/packaging")
add_test(NAME test_app_identity COMMAND test_app_identity)
set_tests_properties(test_app_identity PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
