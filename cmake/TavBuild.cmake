# Build settings shared by every target of the project.

if(TAV_SANITIZE)
  add_compile_options(-fsanitize=${TAV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TAV_SANITIZE})
endif()

# Warnings apply to our own targets only; generated code is built without them.
function(tav_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TAV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The process-wide sources of the common layer used by every library.
set(TAV_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
