/*
 * Image layout shared by every module. The image is linked at 0 as a
 * position-independent executable; the loader places it at a base of its
 * choosing and applies the R_ARM_RELATIVE relocations.
 *
 *   ELF_BEGIN   first byte of the image, what close-and-unload releases
 *   text        code and constants, read and execute
 *   data        initialised data, then the settings block CONFIG_C
 *   DATA_Z      zero-initialised data, provided zero-filled by the loader
 */
ENTRY(main)

PHDRS
{
    text PT_LOAD FILEHDR PHDRS;
    data PT_LOAD;
    dynamic PT_DYNAMIC;
}

SECTIONS
{
    . = 0;
    ELF_BEGIN = .;
    . = SIZEOF_HEADERS;

    .text : { *(.text.main) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    .dynsym : { *(.dynsym) } :text
    .dynstr : { *(.dynstr) } :text
    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) } :text
    .rel.dyn : { *(.rel.dyn) *(.rel.*) } :text

    . = ALIGN(4096);
    .dynamic : { *(.dynamic) } :data :dynamic
    .got : { *(.got.plt) *(.got) } :data
    .data : { *(.data .data.*) } :data
    .init_array : { *(.init_array*) } :data

    . = ALIGN(4);
    CONFIG_C : {
        __config_start = .;
        KEEP(*(CONFIG_C))
        __config_end = .;
    } :data

    . = ALIGN(4);
    DATA_Z (NOLOAD) : { *(.bss .bss.*) *(COMMON) } :data
    . = ALIGN(4);
    ELF_END = .;

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) }
}

ASSERT(__config_end > __config_start, "a module needs a settings block in CONFIG_C")
