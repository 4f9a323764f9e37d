// Puts the committed clip into the library's read-only data, so it is found from any directory.

#ifndef KESTROVA_SITE_CLIP
#error "KESTROVA_SITE_CLIP must name the clip file"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".globl kestrovaSiteClipBegin\n"
    ".hidden kestrovaSiteClipBegin\n"
    "kestrovaSiteClipBegin:\n"
    ".incbin \"" KESTROVA_SITE_CLIP
    "\"\n"
    ".globl kestrovaSiteClipEnd\n"
    ".hidden kestrovaSiteClipEnd\n"
    "kestrovaSiteClipEnd:\n"
    ".previous\n");
