# Lua built from Debian's source package of the installed version (lua5.4, with Debian's patches),
# for the fuzzing build: compiled as C++ like Debian's liblua5.4-c++, so errors still unwind as C++
# exceptions, and with the build's sanitizer and coverage flags, so a fuzz target whose input is run
# as Lua text gets feedback from the interpreter's own branches.
#
# The source is usable only when its public headers are the installed ones byte for byte: every
# other object of the build is compiled against the installed headers, and links either library.
set(KELVO_LUA_SOURCE_USABLE OFF)
if(KELVO_FUZZ)
  set(lua_src "${KELVO_LUA_SOURCE}/src")
  set(lua_sys "/usr/include/lua5.4")
  set(lua_same ON)
  foreach(header lua.h luaconf.h lualib.h lauxlib.h)
    if(NOT EXISTS "${lua_src}/${header}" OR NOT EXISTS "${lua_sys}/${header}")
      set(lua_same OFF)
    else()
      file(SHA256 "${lua_src}/${header}" a)
      file(SHA256 "${lua_sys}/${header}" b)
      if(NOT a STREQUAL b)
        set(lua_same OFF)
      endif()
    endif()
  endforeach()
  if(lua_same)
    set(KELVO_LUA_SOURCE_USABLE ON)
    message(STATUS "Fuzzing build: Lua from Debian's source in ${KELVO_LUA_SOURCE}, instrumented")
  else()
    message(WARNING "Debian's lua5.4 source matching the installed headers is not in "
      "${KELVO_LUA_SOURCE} (make deps unpacks it): the fuzz targets link Debian's uninstrumented "
      "Lua, and fuzz targets of Lua texts get no coverage from the interpreter")
  endif()
endif()

# kelvo_lua_from_source(name): the static library of Lua's core and standard libraries (what
# liblua5.4-c++ holds), with the installed headers as its public ones.
function(kelvo_lua_from_source name)
  set(dir "${KELVO_LUA_SOURCE}/src")
  set(sources)
  foreach(unit lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate
               lstring ltable ltm lundump lvm lzio
               lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib ltablib
               lutf8lib linit)
    list(APPEND sources "${dir}/${unit}.c")
  endforeach()
  set_source_files_properties(${sources} PROPERTIES LANGUAGE CXX)
  add_library(${name} STATIC ${sources})
  # Debian's own flags for the library (LUA_COMPAT_5_3, the Linux platform layer), its C++ dialect,
  # and no warnings: it is not this project's code.
  set_target_properties(${name} PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS ON)
  target_compile_definitions(${name} PRIVATE LUA_COMPAT_5_3 LUA_USE_LINUX)
  target_compile_options(${name} PRIVATE -w)
  # Lua's units keep file-local names of the same spelling: each is compiled alone.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${name} PRIVATE "${dir}")
  target_include_directories(${name} SYSTEM INTERFACE ${LUA_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE kelvo_options)
  target_link_libraries(${name} INTERFACE ${CMAKE_DL_LIBS} m)
endfunction()
