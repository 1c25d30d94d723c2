encode_e2e_test(road_stream_e2e road_stream.py TIMEOUT 300)
encode_e2e_test(road_faults_e2e road_faults.py TIMEOUT 400)
# A sanitizer build encodes several times slower: its board runs in real time
# so that the capture does not overtake the encoder.
if(ENCODE_SANITIZE)
  set_property(TEST road_stream_e2e road_faults_e2e APPEND PROPERTY ENVIRONMENT "ROAD_TIME_SCALE=1")
endif()
