/* Static TyxOS executable at 0x400000: headers, code, read-only data,
   initialised data, zero-filled data. Each part starts on a page of its own
   in memory but follows the previous one directly in the file, which keeps
   the files a few kilobytes long. */
ENTRY(program_entry)

PHDRS
{
    headers PT_LOAD FILEHDR PHDRS FLAGS(4);
    note    PT_NOTE FLAGS(4);
    text    PT_LOAD FLAGS(5);
    rodata  PT_LOAD FLAGS(4);
    data    PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x400000 + SIZEOF_HEADERS;
    .note.tyxos : { KEEP(*(.note.tyxos)) } :headers :note

    . = ALIGN(0x1000) + (. & 0xfff);
    .text : { *(.text .text.*) } :text

    . = ALIGN(0x1000) + (. & 0xfff);
    .rodata : { *(.rodata .rodata.*) } :rodata

    . = ALIGN(0x1000) + (. & 0xfff);
    /* The byte keeps the segment at its address when a program has no data. */
    .data : { *(.data .data.*) BYTE(0) } :data
    .bss : { *(.bss .bss.*) *(COMMON) } :data

    /DISCARD/ : {
        *(.comment) *(.note.GNU-stack) *(.note.gnu.*) *(.eh_frame*)
        *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*)
    }
}
