# Warnings, sanitizers and assertions shared by every kestrova target (never by third-party code).
add_library(kestrova_settings INTERFACE)
target_compile_options(kestrova_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual)
if(KESTROVA_WERROR)
  target_compile_options(kestrova_settings INTERFACE -Werror)
endif()
if(KESTROVA_SANITIZERS)
  target_compile_options(kestrova_settings INTERFACE
    -fsanitize=${KESTROVA_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # The sanitizers' metadata makes a position-independent executable carry hundreds of thousands of
  # relocations, applied at every start of every test and of every program a test runs. Test
  # builds link position-dependent executables instead; shipped builds stay position independent.
  target_link_options(kestrova_settings INTERFACE -fsanitize=${KESTROVA_SANITIZERS} -no-pie)
endif()
target_compile_definitions(kestrova_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

# Programs agents start thousands of times link the C++ runtime statically: measurably faster
# start-up. Sanitizer builds keep it dynamic, as the sanitizer runtimes expect. With
# KESTROVA_FULLY_STATIC they link everything statically, OpenSSL and glibc included: faster
# still, but their security updates then need a rebuild.
function(kestrova_static_runtime target)
  if(KESTROVA_FULLY_STATIC)
    target_link_options(${target} PRIVATE -static)
  elseif(NOT KESTROVA_SANITIZERS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
