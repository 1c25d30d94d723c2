encode_e2e_test(core_cmdline_e2e core_cmdline.py TIMEOUT 120)
encode_e2e_test(core_config_e2e core_config.py TIMEOUT 120)
encode_e2e_test(core_hal_e2e core_hal.py TIMEOUT 60)
# Also part of the core area's suite (ctest -L core).
set_property(TEST core_cmdline_e2e core_config_e2e core_hal_e2e APPEND PROPERTY LABELS core)
