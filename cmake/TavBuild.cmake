# Build settings shared by every target of the project.

if(TAV_SANITIZE)
  add_compile_options(-fsanitize=${TAV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TAV_SANITIZE})
endif()

# Warnings apply to our own targets only; generated code is built without them.
function(tav_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2)
  if(TAV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A static library of our own code, public headers beside its sources; PRIVATE_INCLUDE
# names directories of headers that only the library's own sources see (its internals),
# PRIVATE_LINK what it links without passing on. With FUZZ_COPY a fuzz build also gets
# <name>_fuzz: the same sources compiled with coverage feedback, so the fuzzers' search
# follows the library's own branches while the daemon's library stays uninstrumented.
function(tav_library name)
  cmake_parse_arguments(ARG "FUZZ_COPY" "" "SOURCES;LINK;PRIVATE_LINK;PRIVATE_INCLUDE" ${ARGN})
  set(targets ${name})
  if(ARG_FUZZ_COPY AND TAV_FUZZ)
    list(APPEND targets ${name}_fuzz)
  endif()
  foreach(target ${targets})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
    if(ARG_PRIVATE_INCLUDE)
      target_include_directories(${target} PRIVATE ${ARG_PRIVATE_INCLUDE})
    endif()
    if(ARG_PRIVATE_LINK)
      target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LINK})
    endif()
    tav_warnings(${target})
  endforeach()
  if(TARGET ${name}_fuzz)
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
