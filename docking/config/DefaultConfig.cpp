/*
 * Supplies the built-in configuration as JSON text in the sectioned layout that setParam reads: a
 * save flag, the pipeline selector, and the common, ai and p3d sections. It is plain data and is
 * not parsed here, so a syntax slip compiles and shows only once the text is parsed.
 */
#include "DefaultConfig.h"

namespace algPlatform_QH {

// The header's extern declaration gives this constant external linkage, which a namespace-scope
// const would otherwise lack. The values satisfy validateStaged: 0 < 300 < 4000, and three_leg is
// on.
const char kDefaultConfigJson[] = R"JSON({
    "save": true,
    "pipeline": "ai",
    "common": {
        "orientation": 0,
        "R": [0.0, 0.0, 0.0],
        "t": [0.0, 0.0, 0.0],
        "fork_insert": 0,
        "fork_angle": 0.0,
        "two_leg": false,
        "three_leg": true,
        "four_leg": false,
        "min_z": 300,
        "max_z": 4000,
        "min_x": -980,
        "max_x": 980
    },
    "ai": {
        "model_path": "models/IS26",
        "min_accept_score": 0.10,
        "min_pallet_width_mm": 500.0,
        "max_pallet_width_mm": 9999.0,
        "min_pallet_height_mm": 100.0,
        "max_pallet_height_mm": 9999.0,
        "structure_voxel_size_mm": 5.0
    },
    "p3d": {
        "reflect_rectify": 0,
        "show_projected": 0,
        "ground_y": -100,
        "auto_ground": false,
        "multi_level": 0,
        "level_height": 150,
        "level_dist": 30,
        "ground_extra_h0": 0,
        "ground_extra_h1": 0,
        "cutting_height": 55,
        "height_method": 0,
        "thickness": 15,
        "bar_search_y": 16,
        "max_filter_incline": 3,
        "space_dist": 25,
        "min_leg": 65,
        "max_leg": 175,
        "leg_dist_min": 700,
        "leg_dist_max": 1600,
        "min_hole": 335,
        "max_hole": 700,
        "max_hole_diff": 91,
        "angle_limit": 6.5,
        "max_legwidth_diff": 75,
        "max_incline": 15,
        "bar_check_dist": 120,
        "bar_percent": 95
    }
})JSON";

}  // namespace algPlatform_QH
