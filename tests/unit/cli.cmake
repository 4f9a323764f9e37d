# The headless front end's pieces: command line, part choice, progress text, events, signals.
add_executable(test_cli
  ${CMAKE_CURRENT_LIST_DIR}/cli_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_signal.cpp)
target_link_libraries(test_cli PRIVATE kestrova_cli_lib GTest::gtest kestrova_options)
add_test(NAME test_cli COMMAND test_cli)

# The executable against the stand-in site, once it is built.
if(TARGET kestrova-cli)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_executable(test_cli_site ${CMAKE_CURRENT_LIST_DIR}/cli_site.cpp)
  target_link_libraries(test_cli_site PRIVATE kestrova_site kestrova_engine Qt6::Core GTest::gtest_main
    PkgConfig::HTTPLIB OpenSSL::Crypto Threads::Threads kestrova_options)
  target_include_directories(test_cli_site PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(test_cli_site PRIVATE KESTROVA_CLI="$<TARGET_FILE:kestrova-cli>")
  add_dependencies(test_cli_site kestrova-cli flvbind kestrova_flvlib)
  add_test(NAME test_cli_site COMMAND test_cli_site)
endif()

# The front end loads Qt Core and nothing of Qt Gui or Widgets.
if(TARGET kestrova-cli)
  add_test(NAME layers_cli
           COMMAND sh -c "ldd \"$1\" | grep -q libQt6Core && ! ldd \"$1\" | grep -E 'libQt6(Gui|Widgets)'"
                   sh $<TARGET_FILE:kestrova-cli>)
endif()

# The program's own files known by their attributes, not by their names.
if(TARGET kestrova-cli)
  add_executable(test_cli_identity ${CMAKE_CURRENT_LIST_DIR}/cli_identity.cpp)
  target_link_libraries(test_cli_identity PRIVATE kestrova_site kestrova_core Qt6::Core
    GTest::gtest_main PkgConfig::HTTPLIB OpenSSL::Crypto Threads::Threads kestrova_options)
  target_include_directories(test_cli_identity PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(test_cli_identity PRIVATE KESTROVA_CLI="$<TARGET_FILE:kestrova-cli>")
  add_dependencies(test_cli_identity kestrova-cli flvbind kestrova_flvlib)
  add_test(NAME test_cli_identity COMMAND test_cli_identity)
endif()
