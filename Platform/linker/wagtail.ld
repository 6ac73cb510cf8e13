/* wagtail: the STM32F103C8's memory and this image's main stack.
 *
 * The stack's size comes from the worst case that scripts/stack-report.sh
 * proves for this image: 1396 B, with a failed parameter check printing at
 * every interrupt level, each level nested on the ones below it. That bound
 * plus 10%, rounded up to whole 512 B, gives 2048 B. The stack-bound test
 * fails once the proven worst case passes 90% of it: then grow it here. */
_Min_Stack_Size = 2048;
INCLUDE stm32f103c8.ld
