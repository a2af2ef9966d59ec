/* The benchmark's Blender runs, for the fake Blender: the kit's isolation probe
   (--python isolation-probe.py) and its render passes (--python
   benchmark_v4_scene.py -o P -f N), which write P + "0001.png" (an 8-bit RGBA
   PNG, rows filtered with types 0 to 4 in turn) relative to the working folder
   and print Blender's progress and final time lines.

   Knobs, per pass label (warmup, measured-1, ...: upper case, "-" as "_") or for
   every pass (no label part): QFH_STANDIN_BLENDER_[<LABEL>_]<KNOB> with KNOB one of
     SECONDS   render time printed (default: warmup 103, measured-N 99 + N)
     CHANGED   pixels whose red channel is raised by DELTA (default 0)
     DELTA     default 1
     NO_IMAGE  1: no image is written
     EXIT      exit code (after writing)
     SIZE      WxH (default 160x90)
     FILTER    one filter type for every row (default: 0 to 4 in turn)
     DELAY     seconds to sleep first
   Probe: QFH_STANDIN_BLENDER_PROBE_FAIL=1 exits 1, QFH_STANDIN_BLENDER_PROBE_NO_MARKER=1
   prints no device line. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

static const char* knob(const char* label, const char* name) {
  char key[128];
  if (label != NULL) {
    char upper[64];
    size_t i = 0;
    for (; label[i] != '\0' && i + 1 < sizeof upper; ++i)
      upper[i] = label[i] == '-' ? '_' : (char)toupper((unsigned char)label[i]);
    upper[i] = '\0';
    snprintf(key, sizeof key, "QFH_STANDIN_BLENDER_%s_%s", upper, name);
    const char* value = getenv(key);
    if (value != NULL && value[0] != '\0') return value;
  }
  snprintf(key, sizeof key, "QFH_STANDIN_BLENDER_%s", name);
  const char* value = getenv(key);
  return value != NULL && value[0] != '\0' ? value : NULL;
}

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static void put32(unsigned char* p, unsigned long v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static int write_chunk(FILE* f, const char* type, const unsigned char* data, unsigned long len) {
  unsigned char head[8];
  put32(head, len);
  memcpy(head + 4, type, 4);
  unsigned long crc = crc32(0L, (const Bytef*)type, 4);
  if (len > 0) crc = crc32(crc, data, (uInt)len);
  unsigned char tail[4];
  put32(tail, crc);
  return fwrite(head, 1, 8, f) == 8 && (len == 0 || fwrite(data, 1, len, f) == len) && fwrite(tail, 1, 4, f) == 4;
}

static int paeth(int a, int b, int c) {
  int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

/* The image: a fixed gradient with `changed` pixels' red raised by `delta`. */
static int write_png(const char* path, int width, int height, long changed, int delta, int forced_filter) {
  const size_t stride = (size_t)width * 4;
  unsigned char* pixels = malloc(stride * (size_t)height);
  unsigned char* raw = malloc((stride + 1) * (size_t)height);
  if (pixels == NULL || raw == NULL) return 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = pixels + (size_t)y * stride + (size_t)x * 4;
      p[0] = (unsigned char)((x * 3 + y) & 0xff);
      p[1] = (unsigned char)((y * 5 + x / 2) & 0xff);
      p[2] = (unsigned char)((x ^ y) & 0xff);
      p[3] = 255;
    }
  for (long i = 0; i < changed && i < (long)width * height; ++i) {
    unsigned char* p = pixels + (size_t)i * 4;
    p[0] = (unsigned char)((p[0] + delta) & 0xff);
  }
  for (int y = 0; y < height; ++y) {
    const int type = forced_filter >= 0 ? forced_filter : y % 5;
    unsigned char* out = raw + (size_t)y * (stride + 1);
    const unsigned char* row = pixels + (size_t)y * stride;
    const unsigned char* up = y > 0 ? row - stride : NULL;
    out[0] = (unsigned char)type;
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= 4 ? row[i - 4] : 0;
      const int b = up != NULL ? up[i] : 0;
      const int c = up != NULL && i >= 4 ? up[i - 4] : 0;
      int predicted = 0;
      if (type == 1) predicted = a;
      if (type == 2) predicted = b;
      if (type == 3) predicted = (a + b) / 2;
      if (type == 4) predicted = paeth(a, b, c);
      out[1 + i] = (unsigned char)((row[i] - predicted) & 0xff);
    }
  }
  uLongf packed_len = compressBound((uLong)((stride + 1) * (size_t)height));
  unsigned char* packed = malloc(packed_len);
  if (packed == NULL || compress2(packed, &packed_len, raw, (uLong)((stride + 1) * (size_t)height), 6) != Z_OK)
    return 0;
  unsigned char header[13];
  put32(header, (unsigned long)width);
  put32(header + 4, (unsigned long)height);
  header[8] = 8;  /* bit depth */
  header[9] = 6;  /* RGBA */
  header[10] = header[11] = header[12] = 0;
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  int ok = fwrite(signature, 1, 8, f) == 8 && write_chunk(f, "IHDR", header, 13) &&
           write_chunk(f, "IDAT", packed, packed_len) && write_chunk(f, "IEND", NULL, 0);
  ok = fclose(f) == 0 && ok;
  free(pixels);
  free(raw);
  free(packed);
  return ok;
}

static void print_time(const char* prefix, double seconds, const char* suffix) {
  const long hundredths = (long)(seconds * 100 + 0.5);
  const long h = hundredths / 360000, m = hundredths / 6000 % 60, s = hundredths / 100 % 60, f = hundredths % 100;
  if (h > 0)
    printf("%s%02ld:%02ld:%02ld.%02ld%s\n", prefix, h, m, s, f, suffix);
  else
    printf("%s%02ld:%02ld.%02ld%s\n", prefix, m, s, f, suffix);
}

static int probe(void) {
  if (knob(NULL, "PROBE_FAIL") != NULL) {
    fprintf(stderr, "Error: CUDA device initialisation failed\n");
    return 1;
  }
  printf("Blender 4.1.1\nRead prefs: (none)\n");
  if (knob(NULL, "PROBE_NO_MARKER") != NULL) return 0;
  const char* visible = getenv("CUDA_VISIBLE_DEVICES");
  printf("QUIBB_CUDA_DEVICES=[");
  int n = 0;
  for (const char* p = visible != NULL ? visible : ""; *p != '\0';) {
    const char* comma = strchr(p, ',');
    const size_t len = comma != NULL ? (size_t)(comma - p) : strlen(p);
    if (len > 0) {
      printf("%s{\"name\": \"NVIDIA GeForce RTX 4090 (fake %d)\", \"type\": \"CUDA\"}", n > 0 ? ", " : "", n);
      ++n;
    }
    p += len + (comma != NULL ? 1 : 0);
  }
  printf("]\n");
  return 0;
}

static int render(const char* output, const char* frame) {
  const char* label = base_name(output);
  const char* delay = knob(label, "DELAY");
  if (delay != NULL) sleep((unsigned)atoi(delay));
  double seconds = strncmp(label, "measured-", 9) == 0 ? 99.0 + atoi(label + 9) : 103.0;
  const char* value = knob(label, "SECONDS");
  if (value != NULL) seconds = atof(value);
  int width = 160, height = 90;
  if ((value = knob(label, "SIZE")) != NULL && sscanf(value, "%dx%d", &width, &height) != 2) return 2;
  const long changed = (value = knob(label, "CHANGED")) != NULL ? atol(value) : 0;
  const int delta = (value = knob(label, "DELTA")) != NULL ? atoi(value) : 1;
  const int filter = (value = knob(label, "FILTER")) != NULL ? atoi(value) : -1;

  printf("Blender 4.1.1\nRead prefs: (none)\n");
  printf("Fra:%s Mem:24.53M (Peak 24.61M) | Time:00:00.01 | Mem:0.00M, Peak:0.00M | Scene, ViewLayer | Synchronizing object\n",
         frame);
  printf("Fra:%s Mem:98.10M (Peak 98.10M) | Time:00:00.42 | Remaining:00:03.11 | Sample 1/6144\n", frame);
  if (knob(label, "NO_IMAGE") == NULL) {
    char path[4096];
    snprintf(path, sizeof path, "%s%04d.png", output, atoi(frame));
    if (!write_png(path, width, height, changed, delta, filter)) {
      fprintf(stderr, "Error: cannot write %s\n", path);
      return 1;
    }
    printf("Saved: '%s'\n", path);
  }
  print_time(" Time: ", seconds, " (Saving: 00:00.02)");
  printf("\nBlender quit\n");
  fflush(stdout);
  value = knob(label, "EXIT");
  return value != NULL ? atoi(value) : 0;
}

/* -1 when the arguments are not one of the benchmark's runs. */
int qfh_bench_main(int argc, char** argv) {
  const char* script = NULL;
  const char* output = NULL;
  const char* frame = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--python") == 0) script = argv[i + 1];
    if (strcmp(argv[i], "-o") == 0) output = argv[i + 1];
    if (strcmp(argv[i], "-f") == 0) frame = argv[i + 1];
  }
  if (script == NULL) return -1;
  if (strcmp(base_name(script), "isolation-probe.py") == 0) return probe();
  if (strcmp(base_name(script), "benchmark_v4_scene.py") == 0 && output != NULL && frame != NULL)
    return render(output, frame);
  return -1;
}
