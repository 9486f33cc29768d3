// What the main FPGA driver hands to the other kernel modules (ps2emu) by
// inter-module symbol: the register window and the slot its interrupt routine
// calls when a PS/2 port raises the interrupt.
#pragma once

#define VEXA_SYM_FPGAPTR "fpgaptr"  // data: the register window base (volatile uint8_t*)
#define VEXA_SYM_PS2INTR "ps2intr"  // data: a vexaPs2Hook* slot the interrupt routine calls
using vexaPs2Hook = void (*)(int irq, int softKick);
inline constexpr int VEXA_IRQ = 25;  // irq number passed to the hook
