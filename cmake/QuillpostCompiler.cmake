# Warnings and sanitizers, applied per target.

function(quillpost_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # Qt Test's QSKIP("why") leaves the macro's variadic part empty, which
        # clang's -Wpedantic reports wherever a test skips.
        target_compile_options(${target} PRIVATE -Wno-gnu-zero-variadic-macro-arguments)
    endif()
    if(QUILLPOST_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

if(QUILLPOST_SANITIZE)
    # Every target, the test programs included, must carry the same runtime.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(QUILLPOST_TSAN)
    # ThreadSanitizer cannot share a process with AddressSanitizer.
    if(QUILLPOST_SANITIZE)
        message(FATAL_ERROR "QUILLPOST_TSAN and QUILLPOST_SANITIZE exclude each other")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
