/* Section layout shared by both chips. The memory script defines FLASH and RAM.
 * RAM: .data, .bss, free space, and the main stack at the very top (_sstack
 * to _estack). There is no heap. The stack is 1024 bytes unless a script
 * that includes this one sets _Min_Stack_Size first (the images do). */
ENTRY(Reset_Handler)

PROVIDE(_Min_Stack_Size = 0x400);
_estack = ORIGIN(RAM) + LENGTH(RAM);
_sstack = _estack - _Min_Stack_Size;

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  .text :
  {
    *(.text .text.*)
    *(.glue_7) *(.glue_7t)
    . = ALIGN(4);
  } >FLASH

  .rodata :
  {
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } >FLASH

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } >FLASH

  .init_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(4);
  } >FLASH

  _sidata = LOADADDR(.data);

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT>FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } >RAM

  /* Reserves the stack's size behind .bss so that the usage report counts it
   * and the link fails when RAM cannot hold it. */
  .stack_reserve (NOLOAD) :
  {
    . = ALIGN(8);
    . = . + _Min_Stack_Size;
  } >RAM

  /* Thread-local data (the C library's errno is such): the start-up sets
   * up no thread pointer, so an image must have none. */
  .tls (NOLOAD) :
  {
    *(.tdata .tdata.* .tbss .tbss.*)
  } >RAM
  ASSERT(SIZEOF(.tls) == 0, "thread-local data (errno, for one): the start-up sets up no thread pointer")

  ASSERT(_ebss <= _sstack, "RAM overflow: .data and .bss reach into the main stack")
  ASSERT(_sidata + SIZEOF(.data) <= ORIGIN(FLASH) + LENGTH(FLASH), "flash overflow")

  /DISCARD/ :
  {
    *(.ARM.attributes.discard)
  }

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
