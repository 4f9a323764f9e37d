# Endpoints, signing, page cutting, play-address answers and the page client.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(test_resolve
  ${CMAKE_CURRENT_LIST_DIR}/resolve_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_endpoints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_cutting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_playinfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_settings.cpp)
target_link_libraries(test_resolve PRIVATE kestrova_gui kestrova_site kestrova_options GTest::gtest
  PkgConfig::HTTPLIB PkgConfig::CURL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
add_test(NAME test_resolve COMMAND test_resolve)
target_include_directories(test_resolve PRIVATE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/tests/support)
