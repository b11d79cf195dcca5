#include "src/common/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/common/errors.h"
#include "src/common/unicode_text.h"

namespace velmora::common {
namespace {

// Where Python's str.isprintable() changes value, from U+0000 upwards: code
// points in [b[2k], b[2k+1]) are not printable. Generated from Python 3.11
// (Unicode 14.0) with:
//   b=[c for c in range(0x110000) if chr(c).isprintable()
//      != (c == 0 or chr(c-1).isprintable())]
constexpr char32_t NON_PRINTABLE_BOUNDARIES[] = {
    0x00000, 0x00020, 0x0007F, 0x000A1, 0x000AD, 0x000AE, 0x00378, 0x0037A, 0x00380, 0x00384,
    0x0038B, 0x0038C, 0x0038D, 0x0038E, 0x003A2, 0x003A3, 0x00530, 0x00531, 0x00557, 0x00559,
    0x0058B, 0x0058D, 0x00590, 0x00591, 0x005C8, 0x005D0, 0x005EB, 0x005EF, 0x005F5, 0x00606,
    0x0061C, 0x0061D, 0x006DD, 0x006DE, 0x0070E, 0x00710, 0x0074B, 0x0074D, 0x007B2, 0x007C0,
    0x007FB, 0x007FD, 0x0082E, 0x00830, 0x0083F, 0x00840, 0x0085C, 0x0085E, 0x0085F, 0x00860,
    0x0086B, 0x00870, 0x0088F, 0x00898, 0x008E2, 0x008E3, 0x00984, 0x00985, 0x0098D, 0x0098F,
    0x00991, 0x00993, 0x009A9, 0x009AA, 0x009B1, 0x009B2, 0x009B3, 0x009B6, 0x009BA, 0x009BC,
    0x009C5, 0x009C7, 0x009C9, 0x009CB, 0x009CF, 0x009D7, 0x009D8, 0x009DC, 0x009DE, 0x009DF,
    0x009E4, 0x009E6, 0x009FF, 0x00A01, 0x00A04, 0x00A05, 0x00A0B, 0x00A0F, 0x00A11, 0x00A13,
    0x00A29, 0x00A2A, 0x00A31, 0x00A32, 0x00A34, 0x00A35, 0x00A37, 0x00A38, 0x00A3A, 0x00A3C,
    0x00A3D, 0x00A3E, 0x00A43, 0x00A47, 0x00A49, 0x00A4B, 0x00A4E, 0x00A51, 0x00A52, 0x00A59,
    0x00A5D, 0x00A5E, 0x00A5F, 0x00A66, 0x00A77, 0x00A81, 0x00A84, 0x00A85, 0x00A8E, 0x00A8F,
    0x00A92, 0x00A93, 0x00AA9, 0x00AAA, 0x00AB1, 0x00AB2, 0x00AB4, 0x00AB5, 0x00ABA, 0x00ABC,
    0x00AC6, 0x00AC7, 0x00ACA, 0x00ACB, 0x00ACE, 0x00AD0, 0x00AD1, 0x00AE0, 0x00AE4, 0x00AE6,
    0x00AF2, 0x00AF9, 0x00B00, 0x00B01, 0x00B04, 0x00B05, 0x00B0D, 0x00B0F, 0x00B11, 0x00B13,
    0x00B29, 0x00B2A, 0x00B31, 0x00B32, 0x00B34, 0x00B35, 0x00B3A, 0x00B3C, 0x00B45, 0x00B47,
    0x00B49, 0x00B4B, 0x00B4E, 0x00B55, 0x00B58, 0x00B5C, 0x00B5E, 0x00B5F, 0x00B64, 0x00B66,
    0x00B78, 0x00B82, 0x00B84, 0x00B85, 0x00B8B, 0x00B8E, 0x00B91, 0x00B92, 0x00B96, 0x00B99,
    0x00B9B, 0x00B9C, 0x00B9D, 0x00B9E, 0x00BA0, 0x00BA3, 0x00BA5, 0x00BA8, 0x00BAB, 0x00BAE,
    0x00BBA, 0x00BBE, 0x00BC3, 0x00BC6, 0x00BC9, 0x00BCA, 0x00BCE, 0x00BD0, 0x00BD1, 0x00BD7,
    0x00BD8, 0x00BE6, 0x00BFB, 0x00C00, 0x00C0D, 0x00C0E, 0x00C11, 0x00C12, 0x00C29, 0x00C2A,
    0x00C3A, 0x00C3C, 0x00C45, 0x00C46, 0x00C49, 0x00C4A, 0x00C4E, 0x00C55, 0x00C57, 0x00C58,
    0x00C5B, 0x00C5D, 0x00C5E, 0x00C60, 0x00C64, 0x00C66, 0x00C70, 0x00C77, 0x00C8D, 0x00C8E,
    0x00C91, 0x00C92, 0x00CA9, 0x00CAA, 0x00CB4, 0x00CB5, 0x00CBA, 0x00CBC, 0x00CC5, 0x00CC6,
    0x00CC9, 0x00CCA, 0x00CCE, 0x00CD5, 0x00CD7, 0x00CDD, 0x00CDF, 0x00CE0, 0x00CE4, 0x00CE6,
    0x00CF0, 0x00CF1, 0x00CF3, 0x00D00, 0x00D0D, 0x00D0E, 0x00D11, 0x00D12, 0x00D45, 0x00D46,
    0x00D49, 0x00D4A, 0x00D50, 0x00D54, 0x00D64, 0x00D66, 0x00D80, 0x00D81, 0x00D84, 0x00D85,
    0x00D97, 0x00D9A, 0x00DB2, 0x00DB3, 0x00DBC, 0x00DBD, 0x00DBE, 0x00DC0, 0x00DC7, 0x00DCA,
    0x00DCB, 0x00DCF, 0x00DD5, 0x00DD6, 0x00DD7, 0x00DD8, 0x00DE0, 0x00DE6, 0x00DF0, 0x00DF2,
    0x00DF5, 0x00E01, 0x00E3B, 0x00E3F, 0x00E5C, 0x00E81, 0x00E83, 0x00E84, 0x00E85, 0x00E86,
    0x00E8B, 0x00E8C, 0x00EA4, 0x00EA5, 0x00EA6, 0x00EA7, 0x00EBE, 0x00EC0, 0x00EC5, 0x00EC6,
    0x00EC7, 0x00EC8, 0x00ECE, 0x00ED0, 0x00EDA, 0x00EDC, 0x00EE0, 0x00F00, 0x00F48, 0x00F49,
    0x00F6D, 0x00F71, 0x00F98, 0x00F99, 0x00FBD, 0x00FBE, 0x00FCD, 0x00FCE, 0x00FDB, 0x01000,
    0x010C6, 0x010C7, 0x010C8, 0x010CD, 0x010CE, 0x010D0, 0x01249, 0x0124A, 0x0124E, 0x01250,
    0x01257, 0x01258, 0x01259, 0x0125A, 0x0125E, 0x01260, 0x01289, 0x0128A, 0x0128E, 0x01290,
    0x012B1, 0x012B2, 0x012B6, 0x012B8, 0x012BF, 0x012C0, 0x012C1, 0x012C2, 0x012C6, 0x012C8,
    0x012D7, 0x012D8, 0x01311, 0x01312, 0x01316, 0x01318, 0x0135B, 0x0135D, 0x0137D, 0x01380,
    0x0139A, 0x013A0, 0x013F6, 0x013F8, 0x013FE, 0x01400, 0x01680, 0x01681, 0x0169D, 0x016A0,
    0x016F9, 0x01700, 0x01716, 0x0171F, 0x01737, 0x01740, 0x01754, 0x01760, 0x0176D, 0x0176E,
    0x01771, 0x01772, 0x01774, 0x01780, 0x017DE, 0x017E0, 0x017EA, 0x017F0, 0x017FA, 0x01800,
    0x0180E, 0x0180F, 0x0181A, 0x01820, 0x01879, 0x01880, 0x018AB, 0x018B0, 0x018F6, 0x01900,
    0x0191F, 0x01920, 0x0192C, 0x01930, 0x0193C, 0x01940, 0x01941, 0x01944, 0x0196E, 0x01970,
    0x01975, 0x01980, 0x019AC, 0x019B0, 0x019CA, 0x019D0, 0x019DB, 0x019DE, 0x01A1C, 0x01A1E,
    0x01A5F, 0x01A60, 0x01A7D, 0x01A7F, 0x01A8A, 0x01A90, 0x01A9A, 0x01AA0, 0x01AAE, 0x01AB0,
    0x01ACF, 0x01B00, 0x01B4D, 0x01B50, 0x01B7F, 0x01B80, 0x01BF4, 0x01BFC, 0x01C38, 0x01C3B,
    0x01C4A, 0x01C4D, 0x01C89, 0x01C90, 0x01CBB, 0x01CBD, 0x01CC8, 0x01CD0, 0x01CFB, 0x01D00,
    0x01F16, 0x01F18, 0x01F1E, 0x01F20, 0x01F46, 0x01F48, 0x01F4E, 0x01F50, 0x01F58, 0x01F59,
    0x01F5A, 0x01F5B, 0x01F5C, 0x01F5D, 0x01F5E, 0x01F5F, 0x01F7E, 0x01F80, 0x01FB5, 0x01FB6,
    0x01FC5, 0x01FC6, 0x01FD4, 0x01FD6, 0x01FDC, 0x01FDD, 0x01FF0, 0x01FF2, 0x01FF5, 0x01FF6,
    0x01FFF, 0x02010, 0x02028, 0x02030, 0x0205F, 0x02070, 0x02072, 0x02074, 0x0208F, 0x02090,
    0x0209D, 0x020A0, 0x020C1, 0x020D0, 0x020F1, 0x02100, 0x0218C, 0x02190, 0x02427, 0x02440,
    0x0244B, 0x02460, 0x02B74, 0x02B76, 0x02B96, 0x02B97, 0x02CF4, 0x02CF9, 0x02D26, 0x02D27,
    0x02D28, 0x02D2D, 0x02D2E, 0x02D30, 0x02D68, 0x02D6F, 0x02D71, 0x02D7F, 0x02D97, 0x02DA0,
    0x02DA7, 0x02DA8, 0x02DAF, 0x02DB0, 0x02DB7, 0x02DB8, 0x02DBF, 0x02DC0, 0x02DC7, 0x02DC8,
    0x02DCF, 0x02DD0, 0x02DD7, 0x02DD8, 0x02DDF, 0x02DE0, 0x02E5E, 0x02E80, 0x02E9A, 0x02E9B,
    0x02EF4, 0x02F00, 0x02FD6, 0x02FF0, 0x02FFC, 0x03001, 0x03040, 0x03041, 0x03097, 0x03099,
    0x03100, 0x03105, 0x03130, 0x03131, 0x0318F, 0x03190, 0x031E4, 0x031F0, 0x0321F, 0x03220,
    0x0A48D, 0x0A490, 0x0A4C7, 0x0A4D0, 0x0A62C, 0x0A640, 0x0A6F8, 0x0A700, 0x0A7CB, 0x0A7D0,
    0x0A7D2, 0x0A7D3, 0x0A7D4, 0x0A7D5, 0x0A7DA, 0x0A7F2, 0x0A82D, 0x0A830, 0x0A83A, 0x0A840,
    0x0A878, 0x0A880, 0x0A8C6, 0x0A8CE, 0x0A8DA, 0x0A8E0, 0x0A954, 0x0A95F, 0x0A97D, 0x0A980,
    0x0A9CE, 0x0A9CF, 0x0A9DA, 0x0A9DE, 0x0A9FF, 0x0AA00, 0x0AA37, 0x0AA40, 0x0AA4E, 0x0AA50,
    0x0AA5A, 0x0AA5C, 0x0AAC3, 0x0AADB, 0x0AAF7, 0x0AB01, 0x0AB07, 0x0AB09, 0x0AB0F, 0x0AB11,
    0x0AB17, 0x0AB20, 0x0AB27, 0x0AB28, 0x0AB2F, 0x0AB30, 0x0AB6C, 0x0AB70, 0x0ABEE, 0x0ABF0,
    0x0ABFA, 0x0AC00, 0x0D7A4, 0x0D7B0, 0x0D7C7, 0x0D7CB, 0x0D7FC, 0x0F900, 0x0FA6E, 0x0FA70,
    0x0FADA, 0x0FB00, 0x0FB07, 0x0FB13, 0x0FB18, 0x0FB1D, 0x0FB37, 0x0FB38, 0x0FB3D, 0x0FB3E,
    0x0FB3F, 0x0FB40, 0x0FB42, 0x0FB43, 0x0FB45, 0x0FB46, 0x0FBC3, 0x0FBD3, 0x0FD90, 0x0FD92,
    0x0FDC8, 0x0FDCF, 0x0FDD0, 0x0FDF0, 0x0FE1A, 0x0FE20, 0x0FE53, 0x0FE54, 0x0FE67, 0x0FE68,
    0x0FE6C, 0x0FE70, 0x0FE75, 0x0FE76, 0x0FEFD, 0x0FF01, 0x0FFBF, 0x0FFC2, 0x0FFC8, 0x0FFCA,
    0x0FFD0, 0x0FFD2, 0x0FFD8, 0x0FFDA, 0x0FFDD, 0x0FFE0, 0x0FFE7, 0x0FFE8, 0x0FFEF, 0x0FFFC,
    0x0FFFE, 0x10000, 0x1000C, 0x1000D, 0x10027, 0x10028, 0x1003B, 0x1003C, 0x1003E, 0x1003F,
    0x1004E, 0x10050, 0x1005E, 0x10080, 0x100FB, 0x10100, 0x10103, 0x10107, 0x10134, 0x10137,
    0x1018F, 0x10190, 0x1019D, 0x101A0, 0x101A1, 0x101D0, 0x101FE, 0x10280, 0x1029D, 0x102A0,
    0x102D1, 0x102E0, 0x102FC, 0x10300, 0x10324, 0x1032D, 0x1034B, 0x10350, 0x1037B, 0x10380,
    0x1039E, 0x1039F, 0x103C4, 0x103C8, 0x103D6, 0x10400, 0x1049E, 0x104A0, 0x104AA, 0x104B0,
    0x104D4, 0x104D8, 0x104FC, 0x10500, 0x10528, 0x10530, 0x10564, 0x1056F, 0x1057B, 0x1057C,
    0x1058B, 0x1058C, 0x10593, 0x10594, 0x10596, 0x10597, 0x105A2, 0x105A3, 0x105B2, 0x105B3,
    0x105BA, 0x105BB, 0x105BD, 0x10600, 0x10737, 0x10740, 0x10756, 0x10760, 0x10768, 0x10780,
    0x10786, 0x10787, 0x107B1, 0x107B2, 0x107BB, 0x10800, 0x10806, 0x10808, 0x10809, 0x1080A,
    0x10836, 0x10837, 0x10839, 0x1083C, 0x1083D, 0x1083F, 0x10856, 0x10857, 0x1089F, 0x108A7,
    0x108B0, 0x108E0, 0x108F3, 0x108F4, 0x108F6, 0x108FB, 0x1091C, 0x1091F, 0x1093A, 0x1093F,
    0x10940, 0x10980, 0x109B8, 0x109BC, 0x109D0, 0x109D2, 0x10A04, 0x10A05, 0x10A07, 0x10A0C,
    0x10A14, 0x10A15, 0x10A18, 0x10A19, 0x10A36, 0x10A38, 0x10A3B, 0x10A3F, 0x10A49, 0x10A50,
    0x10A59, 0x10A60, 0x10AA0, 0x10AC0, 0x10AE7, 0x10AEB, 0x10AF7, 0x10B00, 0x10B36, 0x10B39,
    0x10B56, 0x10B58, 0x10B73, 0x10B78, 0x10B92, 0x10B99, 0x10B9D, 0x10BA9, 0x10BB0, 0x10C00,
    0x10C49, 0x10C80, 0x10CB3, 0x10CC0, 0x10CF3, 0x10CFA, 0x10D28, 0x10D30, 0x10D3A, 0x10E60,
    0x10E7F, 0x10E80, 0x10EAA, 0x10EAB, 0x10EAE, 0x10EB0, 0x10EB2, 0x10F00, 0x10F28, 0x10F30,
    0x10F5A, 0x10F70, 0x10F8A, 0x10FB0, 0x10FCC, 0x10FE0, 0x10FF7, 0x11000, 0x1104E, 0x11052,
    0x11076, 0x1107F, 0x110BD, 0x110BE, 0x110C3, 0x110D0, 0x110E9, 0x110F0, 0x110FA, 0x11100,
    0x11135, 0x11136, 0x11148, 0x11150, 0x11177, 0x11180, 0x111E0, 0x111E1, 0x111F5, 0x11200,
    0x11212, 0x11213, 0x1123F, 0x11280, 0x11287, 0x11288, 0x11289, 0x1128A, 0x1128E, 0x1128F,
    0x1129E, 0x1129F, 0x112AA, 0x112B0, 0x112EB, 0x112F0, 0x112FA, 0x11300, 0x11304, 0x11305,
    0x1130D, 0x1130F, 0x11311, 0x11313, 0x11329, 0x1132A, 0x11331, 0x11332, 0x11334, 0x11335,
    0x1133A, 0x1133B, 0x11345, 0x11347, 0x11349, 0x1134B, 0x1134E, 0x11350, 0x11351, 0x11357,
    0x11358, 0x1135D, 0x11364, 0x11366, 0x1136D, 0x11370, 0x11375, 0x11400, 0x1145C, 0x1145D,
    0x11462, 0x11480, 0x114C8, 0x114D0, 0x114DA, 0x11580, 0x115B6, 0x115B8, 0x115DE, 0x11600,
    0x11645, 0x11650, 0x1165A, 0x11660, 0x1166D, 0x11680, 0x116BA, 0x116C0, 0x116CA, 0x11700,
    0x1171B, 0x1171D, 0x1172C, 0x11730, 0x11747, 0x11800, 0x1183C, 0x118A0, 0x118F3, 0x118FF,
    0x11907, 0x11909, 0x1190A, 0x1190C, 0x11914, 0x11915, 0x11917, 0x11918, 0x11936, 0x11937,
    0x11939, 0x1193B, 0x11947, 0x11950, 0x1195A, 0x119A0, 0x119A8, 0x119AA, 0x119D8, 0x119DA,
    0x119E5, 0x11A00, 0x11A48, 0x11A50, 0x11AA3, 0x11AB0, 0x11AF9, 0x11C00, 0x11C09, 0x11C0A,
    0x11C37, 0x11C38, 0x11C46, 0x11C50, 0x11C6D, 0x11C70, 0x11C90, 0x11C92, 0x11CA8, 0x11CA9,
    0x11CB7, 0x11D00, 0x11D07, 0x11D08, 0x11D0A, 0x11D0B, 0x11D37, 0x11D3A, 0x11D3B, 0x11D3C,
    0x11D3E, 0x11D3F, 0x11D48, 0x11D50, 0x11D5A, 0x11D60, 0x11D66, 0x11D67, 0x11D69, 0x11D6A,
    0x11D8F, 0x11D90, 0x11D92, 0x11D93, 0x11D99, 0x11DA0, 0x11DAA, 0x11EE0, 0x11EF9, 0x11FB0,
    0x11FB1, 0x11FC0, 0x11FF2, 0x11FFF, 0x1239A, 0x12400, 0x1246F, 0x12470, 0x12475, 0x12480,
    0x12544, 0x12F90, 0x12FF3, 0x13000, 0x1342F, 0x14400, 0x14647, 0x16800, 0x16A39, 0x16A40,
    0x16A5F, 0x16A60, 0x16A6A, 0x16A6E, 0x16ABF, 0x16AC0, 0x16ACA, 0x16AD0, 0x16AEE, 0x16AF0,
    0x16AF6, 0x16B00, 0x16B46, 0x16B50, 0x16B5A, 0x16B5B, 0x16B62, 0x16B63, 0x16B78, 0x16B7D,
    0x16B90, 0x16E40, 0x16E9B, 0x16F00, 0x16F4B, 0x16F4F, 0x16F88, 0x16F8F, 0x16FA0, 0x16FE0,
    0x16FE5, 0x16FF0, 0x16FF2, 0x17000, 0x187F8, 0x18800, 0x18CD6, 0x18D00, 0x18D09, 0x1AFF0,
    0x1AFF4, 0x1AFF5, 0x1AFFC, 0x1AFFD, 0x1AFFF, 0x1B000, 0x1B123, 0x1B150, 0x1B153, 0x1B164,
    0x1B168, 0x1B170, 0x1B2FC, 0x1BC00, 0x1BC6B, 0x1BC70, 0x1BC7D, 0x1BC80, 0x1BC89, 0x1BC90,
    0x1BC9A, 0x1BC9C, 0x1BCA0, 0x1CF00, 0x1CF2E, 0x1CF30, 0x1CF47, 0x1CF50, 0x1CFC4, 0x1D000,
    0x1D0F6, 0x1D100, 0x1D127, 0x1D129, 0x1D173, 0x1D17B, 0x1D1EB, 0x1D200, 0x1D246, 0x1D2E0,
    0x1D2F4, 0x1D300, 0x1D357, 0x1D360, 0x1D379, 0x1D400, 0x1D455, 0x1D456, 0x1D49D, 0x1D49E,
    0x1D4A0, 0x1D4A2, 0x1D4A3, 0x1D4A5, 0x1D4A7, 0x1D4A9, 0x1D4AD, 0x1D4AE, 0x1D4BA, 0x1D4BB,
    0x1D4BC, 0x1D4BD, 0x1D4C4, 0x1D4C5, 0x1D506, 0x1D507, 0x1D50B, 0x1D50D, 0x1D515, 0x1D516,
    0x1D51D, 0x1D51E, 0x1D53A, 0x1D53B, 0x1D53F, 0x1D540, 0x1D545, 0x1D546, 0x1D547, 0x1D54A,
    0x1D551, 0x1D552, 0x1D6A6, 0x1D6A8, 0x1D7CC, 0x1D7CE, 0x1DA8C, 0x1DA9B, 0x1DAA0, 0x1DAA1,
    0x1DAB0, 0x1DF00, 0x1DF1F, 0x1E000, 0x1E007, 0x1E008, 0x1E019, 0x1E01B, 0x1E022, 0x1E023,
    0x1E025, 0x1E026, 0x1E02B, 0x1E100, 0x1E12D, 0x1E130, 0x1E13E, 0x1E140, 0x1E14A, 0x1E14E,
    0x1E150, 0x1E290, 0x1E2AF, 0x1E2C0, 0x1E2FA, 0x1E2FF, 0x1E300, 0x1E7E0, 0x1E7E7, 0x1E7E8,
    0x1E7EC, 0x1E7ED, 0x1E7EF, 0x1E7F0, 0x1E7FF, 0x1E800, 0x1E8C5, 0x1E8C7, 0x1E8D7, 0x1E900,
    0x1E94C, 0x1E950, 0x1E95A, 0x1E95E, 0x1E960, 0x1EC71, 0x1ECB5, 0x1ED01, 0x1ED3E, 0x1EE00,
    0x1EE04, 0x1EE05, 0x1EE20, 0x1EE21, 0x1EE23, 0x1EE24, 0x1EE25, 0x1EE27, 0x1EE28, 0x1EE29,
    0x1EE33, 0x1EE34, 0x1EE38, 0x1EE39, 0x1EE3A, 0x1EE3B, 0x1EE3C, 0x1EE42, 0x1EE43, 0x1EE47,
    0x1EE48, 0x1EE49, 0x1EE4A, 0x1EE4B, 0x1EE4C, 0x1EE4D, 0x1EE50, 0x1EE51, 0x1EE53, 0x1EE54,
    0x1EE55, 0x1EE57, 0x1EE58, 0x1EE59, 0x1EE5A, 0x1EE5B, 0x1EE5C, 0x1EE5D, 0x1EE5E, 0x1EE5F,
    0x1EE60, 0x1EE61, 0x1EE63, 0x1EE64, 0x1EE65, 0x1EE67, 0x1EE6B, 0x1EE6C, 0x1EE73, 0x1EE74,
    0x1EE78, 0x1EE79, 0x1EE7D, 0x1EE7E, 0x1EE7F, 0x1EE80, 0x1EE8A, 0x1EE8B, 0x1EE9C, 0x1EEA1,
    0x1EEA4, 0x1EEA5, 0x1EEAA, 0x1EEAB, 0x1EEBC, 0x1EEF0, 0x1EEF2, 0x1F000, 0x1F02C, 0x1F030,
    0x1F094, 0x1F0A0, 0x1F0AF, 0x1F0B1, 0x1F0C0, 0x1F0C1, 0x1F0D0, 0x1F0D1, 0x1F0F6, 0x1F100,
    0x1F1AE, 0x1F1E6, 0x1F203, 0x1F210, 0x1F23C, 0x1F240, 0x1F249, 0x1F250, 0x1F252, 0x1F260,
    0x1F266, 0x1F300, 0x1F6D8, 0x1F6DD, 0x1F6ED, 0x1F6F0, 0x1F6FD, 0x1F700, 0x1F774, 0x1F780,
    0x1F7D9, 0x1F7E0, 0x1F7EC, 0x1F7F0, 0x1F7F1, 0x1F800, 0x1F80C, 0x1F810, 0x1F848, 0x1F850,
    0x1F85A, 0x1F860, 0x1F888, 0x1F890, 0x1F8AE, 0x1F8B0, 0x1F8B2, 0x1F900, 0x1FA54, 0x1FA60,
    0x1FA6E, 0x1FA70, 0x1FA75, 0x1FA78, 0x1FA7D, 0x1FA80, 0x1FA87, 0x1FA90, 0x1FAAD, 0x1FAB0,
    0x1FABB, 0x1FAC0, 0x1FAC6, 0x1FAD0, 0x1FADA, 0x1FAE0, 0x1FAE8, 0x1FAF0, 0x1FAF7, 0x1FB00,
    0x1FB93, 0x1FB94, 0x1FBCB, 0x1FBF0, 0x1FBFA, 0x20000, 0x2A6E0, 0x2A700, 0x2B739, 0x2B740,
    0x2B81E, 0x2B820, 0x2CEA2, 0x2CEB0, 0x2EBE1, 0x2F800, 0x2FA1E, 0x30000, 0x3134B, 0xE0100,
    0xE01F0,
};

// The digit zero of every run of ten Unicode decimal digits (category Nd);
// Python's float() reads them as 0-9. Generated from Python 3.11 with:
//   [c for c in range(0x110000) if unicodedata.decimal(chr(c), -1) == 0]
constexpr char32_t DECIMAL_DIGIT_ZEROS[] = {
    0x00030, 0x00660, 0x006F0, 0x007C0, 0x00966, 0x009E6, 0x00A66, 0x00AE6, 0x00B66, 0x00BE6,
    0x00C66, 0x00CE6, 0x00D66, 0x00DE6, 0x00E50, 0x00ED0, 0x00F20, 0x01040, 0x01090, 0x017E0,
    0x01810, 0x01946, 0x019D0, 0x01A80, 0x01A90, 0x01B50, 0x01BB0, 0x01C40, 0x01C50, 0x0A620,
    0x0A8D0, 0x0A900, 0x0A9D0, 0x0A9F0, 0x0AA50, 0x0ABF0, 0x0FF10, 0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

constexpr std::size_t MAX_NESTING_DEPTH = 1000;

bool is_printable(char32_t c) {
  const auto* end = std::end(NON_PRINTABLE_BOUNDARIES);
  const auto index = std::upper_bound(std::begin(NON_PRINTABLE_BOUNDARIES), end, c) -
                     std::begin(NON_PRINTABLE_BOUNDARIES);
  return index % 2 == 0;
}

// The value 0-9 of a Unicode decimal digit, or -1.
int decimal_value(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
  const auto* after = std::upper_bound(std::begin(DECIMAL_DIGIT_ZEROS),
                                       std::end(DECIMAL_DIGIT_ZEROS), c);
  if (after == std::begin(DECIMAL_DIGIT_ZEROS)) return -1;
  const char32_t offset = c - after[-1];
  return offset < 10 ? static_cast<int>(offset) : -1;
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(value >> shift) & 0xF]);
}

void append_repr_char(std::string& out, char32_t c, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (!is_printable(c)) {
    out += c <= 0xFF ? "\\x" : c <= 0xFFFF ? "\\u" : "\\U";
    append_hex(out, c, c <= 0xFF ? 2 : c <= 0xFFFF ? 4 : 8);
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out += encode_utf8(std::u32string_view(&c, 1));
  }
}

// Python prefers single quotes and switches to double quotes only when the
// text holds a single quote and no double quote.
void append_string_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t pos = 0; pos < text.size();) append_repr_char(out, next_code_point(text, pos), quote);
  out.push_back(quote);
}

void append_repr(std::string& out, const Json& value);

void append_container_repr(std::string& out, const Json& value) {
  const bool is_object = value.is_object();
  out.push_back(is_object ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (is_object) {
      check_readable_key(it.key());
      append_string_repr(out, it.key());
      out += ": ";
    }
    append_repr(out, it.value());
  }
  out.push_back(is_object ? '}' : ']');
}

void append_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "None"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += float_repr(value.get<double>()); break;
    case Json::value_t::string: append_string_repr(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array:
    case Json::value_t::object: append_container_repr(out, value); break;
    case Json::value_t::binary:
      check_readable(value);
      out += big_integer_text(value);
      break;
  }
}

// The digits and decimal exponent of the shortest text that reads back as
// `value` (finite, non-negative): value = 0.d1d2d3... * 10^(exponent + 1).
struct ShortestDigits {
  char digits[20];
  int count = 0;
  int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  ShortestDigits out;
  const char* p = text;
  for (; p != result.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, out.exponent);
  return out;
}

char* write_exponent_form(char* out, const ShortestDigits& d) {
  *out++ = d.digits[0];
  if (d.count > 1) {
    *out++ = '.';
    out = std::copy(d.digits + 1, d.digits + d.count, out);
  }
  *out++ = 'e';
  *out++ = d.exponent < 0 ? '-' : '+';
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  if (magnitude < 10) *out++ = '0';
  return std::to_chars(out, out + 4, magnitude).ptr;
}

char* write_fixed_form(char* out, const ShortestDigits& d) {
  if (d.exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -d.exponent - 1, '0');
    return std::copy(d.digits, d.digits + d.count, out);
  }
  const int integer_digits = d.exponent + 1;
  for (int i = 0; i < integer_digits; ++i) *out++ = i < d.count ? d.digits[i] : '0';
  *out++ = '.';
  if (d.count <= integer_digits) {
    *out++ = '0';
    return out;
  }
  return std::copy(d.digits + integer_digits, d.digits + d.count, out);
}

// The grammar of Python's float() after whitespace and underscores are gone:
// [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits].
bool is_decimal_literal(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  const auto digits_from = [&s](std::size_t& at) {
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at - start;
  };
  std::size_t mantissa_digits = digits_from(i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa_digits += digits_from(i);
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits_from(i) == 0) return false;
  }
  return i == s.size();
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

// "inf", "infinity" or "nan" in any case, with an optional sign.
bool parse_special_float(std::string_view s, double& out) {
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  double magnitude = 0.0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(s, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    return false;
  }
  out = negative ? -magnitude : magnitude;
  return true;
}

// Decimal exponent of the leading significant digit of a valid literal with a
// non-zero mantissa, saturated; only its sign matters (overflow or underflow).
long long leading_digit_exponent(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    const bool negative = s[e + 1] == '-';
    for (std::size_t i = e + 1; i < s.size(); ++i) {
      if (s[i] >= '0' && s[i] <= '9') exponent = std::min(exponent * 10 + (s[i] - '0'), 1LL << 40);
    }
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  const long long position = first < point ? static_cast<long long>(point - first - 1)
                                           : -static_cast<long long>(first - point);
  return exponent + position;
}

// A valid decimal literal, correctly rounded; out-of-range values become
// infinities or zeros as Python's float() gives them.
double parse_decimal_literal(std::string_view s) {
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  double value = 0.0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    value = leading_digit_exponent(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

// float() strips the C locale's ASCII spaces and Unicode whitespace, but not
// the ASCII separators U+001C..U+001F that str.isspace() also counts.
bool is_float_space(char32_t c) {
  if (c < 0x7F) return c == ' ' || (c >= '\t' && c <= '\r');
  return is_python_whitespace(c);
}

// Python's float() of text: the text with whitespace stripped, Unicode
// decimal digits read as ASCII ones, and "_" allowed only between digits.
// Returns false when float() would refuse it.
bool python_float_from_text(std::string_view text, double& out) {
  std::u32string chars;
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(next_code_point(text, pos));
  std::u32string_view body = chars;
  while (!body.empty() && is_float_space(body.front())) body.remove_prefix(1);
  while (!body.empty() && is_float_space(body.back())) body.remove_suffix(1);
  std::string cleaned;
  char previous = '\0';
  for (const char32_t c : body) {
    const int digit = decimal_value(c);
    const char ascii = digit >= 0 ? static_cast<char>('0' + digit) : c < 0x80 ? static_cast<char>(c) : '?';
    const bool previous_is_digit = previous >= '0' && previous <= '9';
    if (ascii == '_' && !previous_is_digit) return false;
    if (previous == '_' && digit < 0) return false;
    if (ascii != '_') cleaned.push_back(ascii);
    previous = ascii;
  }
  if (previous == '_') return false;
  if (parse_special_float(cleaned, out)) return true;
  if (!is_decimal_literal(cleaned)) return false;
  out = parse_decimal_literal(cleaned);
  return true;
}

// Python's limit on the digits of an int read from text
// (sys.get_int_max_str_digits()).
constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one document the way Python's json module does (its C scanner), over
// the whole text with its length: a NUL byte is a character like any other.
// Errors carry json.loads' message and position, counted in code points.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json parse_document() {
    skip_space();
    Json value = parse_value(0);
    skip_space();
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  // json.loads' position text, ": line L column C (char P)", counted in code
  // points; `chars` receives P.
  std::string position_text(std::size_t byte_pos, std::size_t& chars) const {
    chars = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < byte_pos; ++i) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      if ((byte & 0xC0) == 0x80) continue;
      ++chars;
      if (byte == '\n') {
        ++line;
        line_start = chars;
      }
    }
    return ": line " + std::to_string(line) + " column " + std::to_string(chars - line_start + 1) +
           " (char " + std::to_string(chars) + ")";
  }

  // position_text for positions met in increasing order, without counting
  // from the start each time: a document may hold many lone surrogates.
  std::string forward_position_text(std::size_t byte_pos) {
    for (; counted_bytes_ < byte_pos; ++counted_bytes_) {
      const auto byte = static_cast<unsigned char>(text_[counted_bytes_]);
      if ((byte & 0xC0) == 0x80) continue;
      ++counted_chars_;
      if (byte == '\n') {
        ++counted_line_;
        counted_line_start_ = counted_chars_;
      }
    }
    return ": line " + std::to_string(counted_line_) + " column " +
           std::to_string(counted_chars_ - counted_line_start_ + 1) + " (char " +
           std::to_string(counted_chars_) + ")";
  }

  [[noreturn]] void fail(std::string_view message, std::size_t byte_pos) const {
    std::size_t chars = 0;
    std::string text = std::string(message) + position_text(byte_pos, chars);
    throw JSONDecodeError(std::move(text), std::string(message), std::string(text_), chars);
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_digit(std::size_t pos) const { return pos < text_.size() && is_digit(text_[pos]); }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json parse_value(std::size_t depth) {
    if (pos_ >= text_.size()) fail("Expecting value", pos_);
    switch (text_[pos_]) {
      case '"':
        return string_value(parse_string());
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case 'n':
        if (take_word("null")) return Json(nullptr);
        break;
      case 't':
        if (take_word("true")) return Json(true);
        break;
      case 'f':
        if (take_word("false")) return Json(false);
        break;
      case 'N':
        if (take_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (take_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (take_word("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        break;
      default: break;
    }
    return parse_number();
  }

  void enter(std::size_t depth) const {
    if (depth > MAX_NESTING_DEPTH) {
      throw ValueError("JSON nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
    }
  }

  Json parse_object(std::size_t depth) {
    enter(depth);
    ++pos_;
    skip_space();
    if (at('}')) {
      ++pos_;
      return Json::object();
    }
    ObjectBuilder object;
    while (true) {
      if (!at('"')) fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      if (!lone_surrogate_message_.empty()) {
        key = LONE_SURROGATE_KEY_MARK + lone_surrogate_message_ + LONE_SURROGATE_KEY_MARK + key;
      }
      skip_space();
      if (!at(':')) fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_space();
      object.add(std::move(key), parse_value(depth));
      skip_space();
      if (at('}')) break;
      if (!at(',')) fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_space();
    }
    ++pos_;
    return object.take();
  }

  Json parse_array(std::size_t depth) {
    enter(depth);
    Json array = Json::array();
    ++pos_;
    skip_space();
    if (at(']')) {
      ++pos_;
      return array;
    }
    while (true) {
      array.push_back(parse_value(depth));
      skip_space();
      if (at(']')) break;
      if (!at(',')) fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_space();
    }
    ++pos_;
    return array;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?: a fraction or exponent
  // that is not complete is left for the caller to refuse.
  Json parse_number() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0') {
      ++i;
    } else if (at_digit(i)) {
      while (at_digit(i)) ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (i < text_.size() && text_[i] == '.' && at_digit(i + 1)) {
      is_float = true;
      for (++i; at_digit(i);) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t exponent = i + 1;
      if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
      if (at_digit(exponent)) {
        is_float = true;
        for (i = exponent; at_digit(i);) ++i;
      }
    }
    pos_ = i;
    const std::string_view literal = text_.substr(start, i - start);
    return is_float ? Json(parse_decimal_literal(literal)) : integer_value(literal);
  }

  static Json integer_value(std::string_view literal) {
    const bool negative = literal[0] == '-';
    const std::size_t digits = literal.size() - (negative ? 1 : 0);
    if (digits > MAX_INTEGER_DIGITS) {
      throw ValueError("Exceeds the limit (" + std::to_string(MAX_INTEGER_DIGITS) +
                       " digits) for integer string conversion: value has " +
                       std::to_string(digits) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit");
    }
    std::int64_t small = 0;
    if (std::from_chars(literal.data(), literal.data() + literal.size(), small).ec == std::errc()) {
      return Json(small);
    }
    std::uint64_t large = 0;
    if (!negative &&
        std::from_chars(literal.data(), literal.data() + literal.size(), large).ec == std::errc()) {
      return Json(large);
    }
    return big_integer(literal);
  }

  // Four hex digits after "\u" at `pos`, or -1.
  int hex4(std::size_t pos) const {
    if (pos + 4 > text_.size()) return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
      const char c = text_[i];
      const int digit = is_digit(c) ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  char32_t parse_unicode_escape(std::size_t backslash) {
    // Python reports a short or malformed escape at the character after "\".
    const int unit = hex4(backslash + 2);
    if (unit < 0) fail("Invalid \\uXXXX escape", backslash + 1);
    pos_ = backslash + 6;
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const int low = hex4(pos_ + 2);
      if (low < 0) fail("Invalid \\uXXXX escape", pos_ + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF && lone_surrogate_message_.empty()) {
      lone_surrogate_message_ =
          "Lone surrogate in \\uXXXX escape" + forward_position_text(backslash);
    }
    return static_cast<char32_t>(unit);
  }

  // A parsed string as a value: a text, or a lone surrogate text that keeps
  // the message a job reading it gives.
  Json string_value(std::string text) {
    if (lone_surrogate_message_.empty()) return Json(std::move(text));
    std::string payload = std::move(lone_surrogate_message_);
    payload.push_back('\0');
    payload += text;
    return Json::binary(Json::binary_t::container_type(payload.begin(), payload.end()),
                        LONE_SURROGATE_TEXT_SUBTYPE);
  }

  // Reads a string as generalised UTF-8; lone_surrogate_message_ then holds
  // the message of its first lone surrogate, or nothing.
  std::string parse_string() {
    const std::size_t begin = pos_;
    std::string out;
    lone_surrogate_message_.clear();
    ++pos_;
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
             static_cast<unsigned char>(text_[run]) >= 0x20) {
        ++run;
      }
      out.append(text_, pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) fail("Unterminated string starting at", begin);
      const char c = text_[pos_];
      if (c == '"') break;
      if (c != '\\') fail("Invalid control character at", pos_);
      if (pos_ + 1 >= text_.size()) fail("Unterminated string starting at", begin);
      const char escaped = text_[pos_ + 1];
      if (escaped == 'u') {
        append_generalised_utf8(out, parse_unicode_escape(pos_));
        continue;
      }
      const char* const from = "\"\\/bfnrt";
      const char* const to = "\"\\/\b\f\n\r\t";
      const char* found = std::strchr(from, escaped);
      if (escaped == '\0' || found == nullptr) fail("Invalid \\escape", pos_);
      out.push_back(to[found - from]);
      pos_ += 2;
    }
    ++pos_;
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string lone_surrogate_message_;
  std::size_t counted_bytes_ = 0;
  std::size_t counted_chars_ = 0;
  std::size_t counted_line_ = 1;
  std::size_t counted_line_start_ = 0;
};

}  // namespace

bool is_lone_surrogate_text(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == LONE_SURROGATE_TEXT_SUBTYPE;
}

namespace {

// The message and the text of a lone surrogate text, split at the NUL.
std::pair<std::string_view, std::string_view> lone_surrogate_parts(const Json& value) {
  const auto& bytes = value.get_binary();
  const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t nul = payload.find('\0');
  return {payload.substr(0, nul), payload.substr(nul + 1)};
}

}  // namespace

std::string_view generalised_utf8(const Json& text) {
  if (is_lone_surrogate_text(text)) return lone_surrogate_parts(text).second;
  return text.get_ref<const std::string&>();
}

std::string_view key_generalised_utf8(std::string_view key) {
  if (key.empty() || key.front() != LONE_SURROGATE_KEY_MARK) return key;
  return key.substr(key.find(LONE_SURROGATE_KEY_MARK, 1) + 1);
}

void check_readable_key(std::string_view key) {
  if (key.empty() || key.front() != LONE_SURROGATE_KEY_MARK) return;
  throw ValueError(std::string(key.substr(1, key.find(LONE_SURROGATE_KEY_MARK, 1) - 1)));
}

void check_readable(const Json& value) {
  if (is_lone_surrogate_text(value)) {
    throw ValueError(std::string(lone_surrogate_parts(value).first));
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      check_readable_key(key);
      check_readable(member);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) check_readable(item);
  }
}

// An open-addressing table of member positions by key, for objects past a
// few members (a linear search finds those quickly enough): no allocation per
// member, and the hash of every key kept to compare and to grow without
// hashing again.
struct ObjectBuilder::Index {
  static constexpr std::size_t FROM_MEMBERS = 8;
  static constexpr std::size_t EMPTY = 0;

  // Hashes of the members' keys, by position.
  std::vector<std::size_t> hashes;
  // Position + 1 of a member, or EMPTY; a power of two long, at most half full.
  std::vector<std::size_t> slots;

  static std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // The slot holding the member named `name`, or the empty slot where it goes.
  std::size_t& slot_for(std::size_t hash, std::string_view name, const Members& members) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::size_t at = slots[i];
      if (at == EMPTY ||
          (hashes[at - 1] == hash && key_generalised_utf8(members[at - 1].first) == name)) {
        return slots[i];
      }
    }
  }

  void place_all(std::size_t slot_count) {
    slots.assign(slot_count, EMPTY);
    const std::size_t mask = slot_count - 1;
    for (std::size_t position = 0; position < hashes.size(); ++position) {
      std::size_t i = hashes[position] & mask;
      while (slots[i] != EMPTY) i = (i + 1) & mask;
      slots[i] = position + 1;
    }
  }
};

ObjectBuilder::ObjectBuilder() = default;
ObjectBuilder::~ObjectBuilder() = default;

void ObjectBuilder::add(std::string key, Json value) {
  const std::string_view name = key_generalised_utf8(key);
  if (!index_) {
    for (auto& member : members_) {
      if (key_generalised_utf8(member.first) == name) {
        member.second = std::move(value);
        return;
      }
    }
    members_.emplace_back(std::move(key), std::move(value));
    if (members_.size() == Index::FROM_MEMBERS) {
      index_ = std::make_unique<Index>();
      for (const auto& member : members_) {
        index_->hashes.push_back(Index::hash_of(key_generalised_utf8(member.first)));
      }
      index_->place_all(4 * Index::FROM_MEMBERS);
    }
    return;
  }
  const std::size_t hash = Index::hash_of(name);
  std::size_t& slot = index_->slot_for(hash, name, members_);
  if (slot != Index::EMPTY) {
    members_[slot - 1].second = std::move(value);
    return;
  }
  slot = members_.size() + 1;
  index_->hashes.push_back(hash);
  members_.emplace_back(std::move(key), std::move(value));
  if (2 * members_.size() > index_->slots.size()) index_->place_all(2 * index_->slots.size());
}

Json ObjectBuilder::take() {
  index_.reset();
  // One allocation of the exact size, keys and values moved.
  Json object(Json::object_t(std::make_move_iterator(members_.begin()),
                             std::make_move_iterator(members_.end())));
  members_.clear();
  return object;
}

Json big_integer(std::string_view decimal_text) {
  return Json::binary(Json::binary_t::container_type(decimal_text.begin(), decimal_text.end()),
                      BIG_INTEGER_SUBTYPE);
}

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

std::string big_integer_text(const Json& value) {
  if (!is_big_integer(value)) return {};
  const auto& digits = value.get_binary();
  return std::string(digits.begin(), digits.end());
}

std::string python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::binary:
      return is_big_integer(value) ? "int" : is_lone_surrogate_text(value) ? "str" : "bytes";
    default: return "dict";
  }
}

bool truth_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
  }
  return true;
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return python_repr(value);
}

std::string python_repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

char* write_float_repr(char* out, double value) {
  if (std::isnan(value)) return std::copy_n("nan", 3, out);
  if (std::signbit(value)) *out++ = '-';
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return std::copy_n("inf", 3, out);
  const ShortestDigits digits = shortest_digits(magnitude);
  if (digits.exponent < -4 || digits.exponent >= 16) return write_exponent_form(out, digits);
  return write_fixed_form(out, digits);
}

std::string float_repr(double value) {
  char text[FLOAT_REPR_MAX_CHARS];
  return std::string(text, write_float_repr(text, value));
}

double to_double(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::binary: {
      check_readable(value);
      // The nearest double, as Python's int.__float__ rounds.
      const std::string digits = big_integer_text(value);
      if (!digits.empty()) {
        const double result = parse_decimal_literal(digits);
        if (std::isinf(result)) throw OverflowError("int too large to convert to float");
        return result;
      }
      break;
    }
    case Json::value_t::string: {
      double result = 0.0;
      if (python_float_from_text(value.get_ref<const std::string&>(), result)) return result;
      throw ValueError("could not convert string to float: " + python_repr(value));
    }
    default: break;
  }
  throw TypeError("float() argument must be a string or a real number, not '" +
                  python_type_name(value) + "'");
}

// The "%.3f" text of the exact binary value is rounded half to even, and
// reading it back gives the nearest double, exactly the two steps of
// Python's round(x, 3).
double round3(double value) {
  if (!std::isfinite(value)) return value;
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
  double rounded = 0.0;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

Json parse_json(std::string_view utf8_text) {
  if (!is_valid_utf8(utf8_text)) {
    try {
      decode_utf8(utf8_text);
    } catch (const ValueError& error) {
      throw ValueError(std::string("JSON text is not valid UTF-8: ") + error.what());
    }
    throw ValueError("JSON text is not valid UTF-8");
  }
  return parse_valid_utf8_json(utf8_text);
}

Json parse_valid_utf8_json(std::string_view utf8_text) {
  if (utf8_text.starts_with("\xEF\xBB\xBF")) {
    const std::string msg = "Unexpected UTF-8 BOM (decode using utf-8-sig)";
    throw JSONDecodeError(msg + ": line 1 column 1 (char 0)", msg, std::string(utf8_text), 0);
  }
  return JsonParser(utf8_text).parse_document();
}

}  // namespace velmora::common
