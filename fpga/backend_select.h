// Choosing the FPGA access back-end at start-up, from the host's
// configuration file and the host program's answers about the board.
#pragma once

#include <cstdint>

#include "device_image.h"

extern char lpcInputFunc; // 'M': firmware-window input, 'P': port input

// The rows of the selection, one per outcome.
extern const FpgaAccessBackend kIsa16Backend, kIsa32Backend, kVm16Backend, kVm32Backend, kLpcMemBackend,
    kLpcPortBackend, kPciBackend;
// Puts a row into the slots (and switches the ISA window off for the virtual
// machine rows).
void installBackend(const FpgaAccessBackend& row);

void selectAccessBackend(void);
std::int32_t probeIsaBusWidth(void);
void probeLpcInputFunc(void);
bool configFileContains(const char* text);
