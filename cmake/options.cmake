# Warnings, sanitizers and assertions shared by every target of the project.
add_library(brivvo_options INTERFACE)
target_compile_options(brivvo_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${BRIVVO_WERROR}>:-Werror>
  $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>
  # GCC 12 pairs the coroutine frame allocator of Asio's awaitables with the
  # wrong delete and warns falsely.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_compile_definitions(brivvo_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(BRIVVO_SANITIZE)
  string(REPLACE ";" "," _brivvo_san "${BRIVVO_SANITIZE}")
  target_compile_options(brivvo_options INTERFACE -fsanitize=${_brivvo_san} -fno-omit-frame-pointer)
  target_link_options(brivvo_options INTERFACE -fsanitize=${_brivvo_san})
  # Asio keeps freed coroutine frames for reuse, which hides a frame used
  # after it was freed; a sanitizer build gives every frame back.
  target_compile_definitions(brivvo_options INTERFACE
    BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
endif()
