// The built-in font files, embedded byte for byte by the assembler.
#include "renderers/subtitle/ass/fonts.h"

#define QM_STR2(x) #x
// The 16-byte alignment comes before the begin label, so that label is the file's first byte. The
// end label stands before one extra zero byte, which is therefore not counted in the size. The
// last directive returns to the section that was active before.
#define QM_EMBED(sym, path)                        \
  asm(".section .rodata\n"                         \
      ".balign 16\n"                               \
      ".global " #sym "_begin\n" #sym "_begin:\n"  \
      ".incbin \"" path "\"\n"                     \
      ".global " #sym "_end\n" #sym "_end:\n"      \
      ".byte 0\n"                                  \
      ".previous\n")

QM_EMBED(qm_builtin_roboto, QM_ROBOTO_TTF);
QM_EMBED(qm_builtin_dejavu, QM_DEJAVU_TTF);

extern "C" const uint8_t qm_builtin_roboto_begin[], qm_builtin_roboto_end[];
extern "C" const uint8_t qm_builtin_dejavu_begin[], qm_builtin_dejavu_end[];

namespace player::renderers::subtitle::ass::fonts {

// The size is the distance between the two labels, and the bytes are never copied.
std::span<const uint8_t> builtin_roboto_bytes() {
  return {qm_builtin_roboto_begin, static_cast<size_t>(qm_builtin_roboto_end - qm_builtin_roboto_begin)};
}

std::span<const uint8_t> builtin_dejavu_bytes() {
  return {qm_builtin_dejavu_begin, static_cast<size_t>(qm_builtin_dejavu_end - qm_builtin_dejavu_begin)};
}

}  // namespace player::renderers::subtitle::ass::fonts
