/*
 * Builds the Spanish help topics: the same twelve entries, in the same order and with the same
 * numbers as englishHelpTopics. Each entry goes through the local topic helper so that its
 * accented text becomes a proper juce::String. Titles and bodies use the same layout as the
 * English list: paragraphs split by two newlines, list items starting with " - ", and "->" for
 * arrows and menu paths. This lets the help window show either list with the same code. Adding,
 * removing or reordering an entry here needs the matching change in the English list.
 */
#include "resources/HelpTopics.h"

namespace zq
{
namespace
{
// The texts are UTF-8 (accents, "¡", "ñ"); the framework reads plain char
// literals as ASCII, so each one is converted explicitly.
HelpTopic topic (const char* title, const char* body)
{
    // fromUTF8 turns each multi-byte sequence into a single character. For example, "Visión" is
    // seven bytes, with the "ó" taking two, and it comes out as six characters. Built from the
    // plain char pointer instead, each byte of such a sequence would become a separate, wrong
    // character. The decoding is right only while these literals really hold UTF-8 bytes. So the
    // source file and the compiler's narrow execution character set must both stay UTF-8.
    return { juce::String::fromUTF8 (title), juce::String::fromUTF8 (body) };
}
} // namespace

// Every entry is a call to topic, not the brace pair used in the English list. A brace pair here
// would take the plain-literal conversion and garble every accent, "ñ" and opening "¡" it holds.
// Titles keep the "N. " prefix of their English counterparts. Literal file names and patterns such
// as "app.log", "session.zqsn" and ".zqcp" stay as they are, since they name the same files in
// both languages.
std::vector<HelpTopic> spanishHelpTopics()
{
    return {
        topic ("1. Visión general",
               "Zantoq Engineer Corvane es un host VST3 para sonido en directo. Se coloca entre la mesa de mezclas "
               "y los altavoces como un rack multicanal.\n\n"
               " - Cada canal es una columna independiente de cinco ranuras de inserción en cascada.\n"
               " - Cada ranura contiene un plugin VST3, o queda vacía y deja pasar el audio.\n"
               " - Las entradas y salidas van a los canales físicos que usted elija de la interfaz de audio, a través "
               "del servidor JACK.\n\n"
               "El objetivo del diseño es la estabilidad: nada que abra una ventana modal del sistema, nada que "
               "cuelgue el audio, nada que se pierda cuando un plugin se cuelga."),

        topic ("2. La cadena de un canal",
               "Dentro de un canal el audio fluye así:\n\n"
               "entrada del dispositivo -> medidor de entrada -> ranura 1 -> ranura 2 -> ranura 3 -> ranura 4 -> "
               "ranura 5 -> compensación de latencia -> etapa de mute -> medidor de salida -> salida del "
               "dispositivo\n\n"
               "Las ranuras siguen conectadas; las vacías dejan pasar el audio. Cargar o quitar un plugin cambia el "
               "contenido de una ranura sin reconstruir la cadena.\n\n"
               "Un canal sin entrada ni salida (\"(ninguno)\") sigue procesando silencio, así que sus lecturas de "
               "latencia y CPU se mantienen coherentes."),

        topic ("3. Watchdogs (¡importante!)",
               "El host protege el show de varias formas:\n\n"
               " - Protección NaN / Inf (Ajustes -> Estabilidad): silencia las muestras no finitas que produce un "
               "plugin.\n"
               " - Los números desnormalizados se ponen a cero en los hilos de audio.\n"
               " - Protección contra cuelgues: las llamadas no de tiempo real a un plugin (buses, estado, "
               "preparación, editor) se ejecutan protegidas. Un fallo ahí se escribe en el registro y el rack sigue.\n"
               " - Validación previa (Ajustes -> Estabilidad, opcional): un plugin nuevo se prueba primero en un "
               "proceso aparte antes de cargarlo en el rack."),

        topic ("4. Silenciar todo",
               "El control de emergencia es el botón \"Silenciar todo\" de la barra de herramientas.\n\n"
               " - Un clic silencia todos los canales a la vez y activa \"Habilitar mute\".\n"
               " - Las etapas de mute están después de las ranuras, así que los plugins siguen procesando y "
               "conservan su estado.\n"
               " - Un segundo clic devuelve a cada canal su estado de mute anterior y el estado anterior de "
               "\"Habilitar mute\"."),

        topic ("5. Medidores",
               "Cada canal tiene dos medidores:\n"
               " - el de entrada: el nivel que llega del dispositivo;\n"
               " - el de salida: el nivel que sale del canal.\n\n"
               "Escala: dBFS logarítmica, de -60 dB a la izquierda a 0 dB a la derecha. Colores: verde por debajo "
               "de -3 dB, ámbar desde -3 dB, rojo desde -1 dB. Una marca blanca muestra el pico retenido.\n\n"
               "Cada ranura tiene una barra de CPU con su carga en porcentaje de la duración del bloque, en tres "
               "tonos de azul que cambian al 50 % y al 80 %. Al 100 % hay cortes."),

        topic ("6. CPU y latencia",
               "El medidor de CPU de la barra de herramientas muestra la parte de la duración del bloque que usa "
               "el hilo de audio. No es la cifra del monitor del sistema (carga sobre todos los núcleos). Al 100 % "
               "hay cortes.\n\n"
               "La latencia al pie de cada canal, en milisegundos, es:\n"
               "latencia de entrada del dispositivo + las latencias declaradas de los plugins cargados en el canal "
               "+ la reserva de latencia del canal (si la hay) + latencia de salida del dispositivo.\n\n"
               "Pase el ratón por encima para ver este desglose."),

        topic ("7. Auto-guardado",
               "Ajustes -> Estabilidad puede activar el autoguardado de la sesión cada 30, 60 o 120 segundos.\n\n"
               "Solo guarda:\n"
               " - en modo Config,\n"
               " - cuando la sesión tiene archivo (no es una sesión sin título),\n"
               " - cuando la sesión tiene cambios sin guardar,\n"
               " - y cuando ningún plugin se está cargando todavía.\n\n"
               "Guarda en silencio, sin ningún diálogo, y escribe una línea en el registro de la aplicación "
               "(\"app.log\")."),

        topic ("8. Routing de canales",
               "Cada canal tiene un selector de entrada y uno de salida con los canales físicos del servidor JACK "
               "(los puertos de la interfaz de audio). \"(ninguno)\" hace que el canal procese silencio mientras sus "
               "plugins siguen funcionando.\n\n"
               "Un canal nuevo toma las primeras entradas y salidas físicas libres; si no hay suficientes libres, "
               "se crea sin enrutamiento.\n\n"
               "Un canal cuyo enrutamiento queda fuera de los canales que ofrece el servidor actual conserva su "
               "enrutamiento "
               "y queda en silencio en los canales que faltan hasta que haya un dispositivo activo con esos "
               "canales."),

        topic ("9. Recuperación de dispositivo",
               "Cuando se pierde el dispositivo de audio (el servidor JACK se detiene, la interfaz se desconecta "
               "o su driver falla):\n\n"
               " - los plugins siguen funcionando con silencio;\n"
               " - el host vuelve a probar el último dispositivo cada 3 s con un reinicio completo, y cada 10 s "
               "tras 60 s sin éxito;\n"
               " - si el último dispositivo sigue sin aparecer, pasa al primero disponible;\n"
               " - el audio vuelve por sí solo en cuanto hay de nuevo un dispositivo.\n\n"
               "También puede elegir el dispositivo a mano en Ajustes -> Audio."),

        topic ("10. Presets y sesiones",
               "Hay tres niveles:\n\n"
               " - Predeterminado del plugin: desde el menú contextual de una ranura cargada, \"Guardar los "
               "ajustes actuales como mi predeterminado para este plugin\". Se aplica cada vez que ese plugin se "
               "vuelve a cargar, en cualquier ranura de cualquier canal.\n"
               " - Preset de canal: un archivo \".zqcp\" guardado desde el menú contextual del nombre del canal "
               "con \"Guardar preset de canal...\". Contiene las cinco ranuras del canal con sus estados.\n"
               " - Sesión: una carpeta con \"session.zqsn\", guardada desde el menú de sesión de la barra de "
               "herramientas. Contiene todo el rack (canales con plugins, estados, bypass, enrutamiento, nombres) y "
               "las instantáneas."),

        topic ("11. Buffer y sample rate",
               "El host trabaja con búferes de 32, 64, 128 o 256 muestras.\n\n"
               "El servidor JACK decide el tamaño del búfer (frames por periodo) y la frecuencia de muestreo. Si "
               "funciona con otro tamaño de búfer, un aviso lo indica una vez por sesión de uso: baje el búfer en "
               "los ajustes del propio servidor JACK (por ejemplo la opción -p de jackd, o su aplicación de control "
               "de JACK) y reinicie el servidor.\n\n"
               "Frecuencias de muestreo admitidas: 48 kHz y 96 kHz."),

        topic ("12. Compatibilidad del procesador",
               "Esta versión de ZQ Corvane para Linux está hecha para procesadores x86 de 64 bits (x86-64). Usa "
               "solo las instrucciones que tiene todo procesador de ese tipo, así que no pide nada más al "
               "procesador."),
    };
}
} // namespace zq
