# The synchronous client (clhtp1): page fetches and the first uploader listing page.
add_library(kestrova_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/HttpClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpClient.h)
target_include_directories(kestrova_http PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrova_http
  PUBLIC Qt6::Core kestrova_options
  PRIVATE PkgConfig::CURL Threads::Threads)
