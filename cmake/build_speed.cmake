# What keeps builds short. Measured on the two-core machines the project is
# built on (see the closing notes of the build-time work):
#
# - ccache as the compiler launcher, when installed (scripts/bootstrap
#   installs it). Its cache lives outside the tree (~/.cache/ccache); paths
#   are hashed relative to the source tree and the build directory is not
#   hashed, so a fresh clone in another directory hits the same cache.
# - Line tables only as debug information in the optimised build (-g1):
#   full debug information of the coroutine-heavy units made the compiler's
#   variable tracking the largest share of the build, and linking 300 MB
#   executables; profiles and backtraces keep their function names and lines.
# - lld as the linker when present.
find_program(BRIVVO_CCACHE ccache)
if(BRIVVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${BRIVVO_CCACHE})
endif()

set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
# The sanitizer build exists to run the tests: its reports need file and
# line, not variables.
if(BRIVVO_SANITIZE)
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()

find_program(BRIVVO_LLD ld.lld)
if(BRIVVO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Precompiled headers for the targets whose units include Asio and Beast:
# parsing them is most of what a small unit costs. Off with
# -DBRIVVO_PCH=OFF (say, to check that every unit includes what it uses).
option(BRIVVO_PCH "Precompile the Boost headers the networking targets share" ON)
function(brivvo_precompile target header)
  if(BRIVVO_PCH)
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/${header})
  endif()
endfunction()
