#pragma once
// Places a file into read-only data at assembly time: `sym`_begin and `sym`_end
// bound its bytes (a 0 byte follows, outside the span).
#define QFH_INCBIN(sym, file)         \
  asm(".section .rodata\n"            \
      ".balign 16\n"                  \
      ".global " #sym                 \
      "_begin\n"                      \
      ".hidden " #sym "_begin\n" #sym \
      "_begin:\n"                     \
      ".incbin \"" file               \
      "\"\n"                          \
      ".global " #sym                 \
      "_end\n"                        \
      ".hidden " #sym "_end\n" #sym   \
      "_end:\n"                       \
      ".byte 0\n"                     \
      ".previous\n")
