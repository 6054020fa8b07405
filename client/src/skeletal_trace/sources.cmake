# skeletal_trace: the layer manifest of one run through the animation path: its record, rules and
# JSON text.
list(APPEND CLIENT_SOURCES
  src/skeletal_trace/layer_manifest.cpp
)
