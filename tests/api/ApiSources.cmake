# The script API's wrapper sources live in src/scripting/api/ and belong in the kelvo_api library.
# Until that library lists them, the tests and benchmarks build them into a library of their own
# (defined once, by whichever of the two folders is configured first).
set(KELVO_API_WRAPPER_SOURCES
  ${CMAKE_SOURCE_DIR}/src/scripting/api/ScriptEntity.cpp
  ${CMAKE_SOURCE_DIR}/src/scripting/api/ScriptConstruction.cpp
  ${CMAKE_SOURCE_DIR}/src/scripting/api/ScriptRegistration.cpp
  ${CMAKE_SOURCE_DIR}/src/scripting/api/ScriptApiHooks.cpp)
if(NOT TARGET kelvo_api_wrappers)
  # Read the library's own list (the library may be configured after this folder).
  file(READ ${CMAKE_SOURCE_DIR}/src/scripting/api/CMakeLists.txt _kelvo_api_lists)
  if(_kelvo_api_lists MATCHES "ScriptEntity\\.cpp" OR _kelvo_api_lists MATCHES "GLOB")
    add_library(kelvo_api_wrappers INTERFACE)
    target_link_libraries(kelvo_api_wrappers INTERFACE kelvo_api)
  else()
    kelvo_library(kelvo_api_wrappers
      SOURCES ${KELVO_API_WRAPPER_SOURCES}
      LIBS kelvo_api kelvo_entities kelvo_packages kelvo_lua kelvo_network kelvo_scripting kelvo_foundation)
  endif()
endif()
