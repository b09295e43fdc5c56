#pragma once

#include "host/crv/Picture.h"
#include "host/crv/crv_export.h"
#include "platform/data/settings.h"

#include <QString>

namespace crv {

// The process's settings. The desk sets them once at start; until then (a
// test, a tool) the first use loads them as kvl::Settings::Load() does.
KVL_CRV_EXPORT void SetSettings(const kvl::Settings& settings);
KVL_CRV_EXPORT const kvl::Settings& Settings();

// Host and port of the application server, read from the settings at each call.
KVL_CRV_EXPORT QString WebURL();
KVL_CRV_EXPORT int WebPort();

// Picture kinds of the table PICTURE.
inline constexpr int kPictureProduto = 0; // product codes

// The code picture of kind, read from the company database at each call.
// A kind without a row, or a picture with an empty level, is refused with
// kvl::EDatabaseError naming the kind.
KVL_CRV_EXPORT TDBPicture DBPictObj(int kind);
// Its edit mask (TDBPicture::EditMask), e.g. "0.00.000.0000;1;_".
KVL_CRV_EXPORT QString DBPict(int kind);

} // namespace crv
