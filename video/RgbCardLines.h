#pragma once
// Line pictures of the RGB monitor card: double hi-res and hi-res drawn by
// the card's own colour rules instead of artefact colour. Each function
// draws one scan line of 560 pixels from that line's 40 main and 40 aux
// bytes (aux may be the main bytes when there is no aux RAM).

#include "services/Types.h"
#include "video/RgbCardModel.h"

// Double hi-res in line mode 0-3 or 7 (see RgbCardModel::doubleHiresLineMode);
// modes 4-6 go to the four-colour and foreground/background pictures.
void rgbDoubleHiresLine(const RgbCardModel& model, u8 lineMode, const u8* mainBytes, const u8* auxBytes,
                        u32* out);

// Each pair of dots one of four colours (palette B: the second set).
void rgbFourColourLine(const u8* mainBytes, const u8* auxBytes, bool paletteB, u32* out);

// Main bytes are the dots, each aux byte gives the column's two colours:
// lit dots the low nibble's, dark dots the high nibble's (`swap` reverses).
void rgbForeBackLine(const u8* mainBytes, const u8* auxBytes, bool swap, u32* out);

// Hi-res in hi-res line mode `lineMode` (see RgbCardModel::hiresLineMode).
void rgbHiresLine(const RgbCardModel& model, u8 lineMode, const u8* mainBytes, u32* out);
