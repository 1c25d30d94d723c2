encode_e2e_test(road_stream_e2e road_stream.py TIMEOUT 240)
encode_e2e_test(road_faults_e2e road_faults.py TIMEOUT 300)
