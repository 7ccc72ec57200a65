/* Runs one script in JavaScriptCore, the engine of the app's web view, with
 * a monotonic clock and a print function, so the chat core's benchmark can
 * be measured in the same engine as the window. */
#include <jsc/jsc.h>
#include <stdio.h>

static double bench_now(void) {
  return (double)g_get_monotonic_time() / 1000.0;
}

static void bench_print(const char *line) {
  printf("%s\n", line);
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "uso: %s script.js\n", argv[0]);
    return 2;
  }
  gchar *source = NULL;
  gsize length = 0;
  GError *error = NULL;
  if (!g_file_get_contents(argv[1], &source, &length, &error)) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  JSCContext *context = jsc_context_new();
  JSCValue *now = jsc_value_new_function(context, "benchNow", G_CALLBACK(bench_now), NULL, NULL, G_TYPE_DOUBLE, 0);
  JSCValue *print = jsc_value_new_function(context, "benchPrint", G_CALLBACK(bench_print), NULL, NULL, G_TYPE_NONE, 1, G_TYPE_STRING);
  jsc_context_set_value(context, "benchNow", now);
  jsc_context_set_value(context, "benchPrint", print);
  JSCValue *result = jsc_context_evaluate_with_source_uri(context, source, (gssize)length, "bench.js", 1);
  JSCException *exception = jsc_context_get_exception(context);
  int status = 0;
  if (exception) {
    fprintf(stderr, "%s\n", jsc_exception_report(exception));
    status = 1;
  }
  g_object_unref(result);
  g_object_unref(print);
  g_object_unref(now);
  g_object_unref(context);
  g_free(source);
  return status;
}
