// SPDX-License-Identifier: MIT
// Calling dovi_client_api from C# through P/Invoke: one ordinary and one
// extended request, as tests/install/consumer.c makes them in C. The gateway
// comes from DOVIRA_GATEWAY_HOST, read when the library loads.
//
// Both functions are cdecl. P/Invoke's default on 32-bit Windows is StdCall,
// so CallingConvention.Cdecl must be given: with StdCall every call would
// leave the stack 28 or 36 bytes off. The buffers are byte arrays: the reply
// body is bytes that the library does not interpret, and the error text is
// NUL-terminated within the array.
//
// The DLL is 32-bit, so on Windows the host process must be 32-bit too: a
// program built for AnyCPU runs as a 64-bit process on 64-bit Windows, and
// loading the DLL then fails with BadImageFormatException. Build it for x86
// (-platform:x86 here, PlatformTarget x86 in a project file).
//
//   Windows: csc -platform:x86 DoviClient.cs, with dovi_client_api.dll beside
//            the program
//   Linux:   mcs -platform:x86 DoviClient.cs; LD_LIBRARY_PATH=DIR mono
//            DoviClient.exe, DIR holding libdovi_client_api.so (mono runs it
//            as a process of the machine's own width)
using System;
using System.Runtime.InteropServices;
using System.Text;

static class DoviClientApi
{
    public const int ReplyBodyMax = 484;
    public const int ErrTextMin = 256;

    [DllImport("dovi_client_api", CallingConvention = CallingConvention.Cdecl,
               ExactSpelling = true)]
    public static extern int DOVIRA_api_req_netbar_lv(
        int operation, uint queryValue,
        [MarshalAs(UnmanagedType.LPStr)] string clientIp,
        byte[] replyBuf, ref uint replyLen, byte[] errText, uint errSize);

    [DllImport("dovi_client_api", CallingConvention = CallingConvention.Cdecl,
               ExactSpelling = true)]
    public static extern int DOVIRA_api_req_netbar_lv_ext(
        int operation, uint queryValue,
        [MarshalAs(UnmanagedType.LPStr)] string clientIp,
        byte[] replyBuf, ref uint replyLen, byte[] errText, uint errSize,
        ref int extraBuf, ref uint extraLen);

    // The error text up to its terminator; empty after an accepted reply.
    public static string Text(byte[] errText)
    {
        int n = Array.IndexOf(errText, (byte)0);
        return Encoding.UTF8.GetString(errText, 0, n < 0 ? errText.Length : n);
    }
}

static class Program
{
    // Prints one call's outcome; true when the reply was accepted.
    static bool Report(string form, int result, byte[] errText, byte[] reply, uint replyLen)
    {
        string err = DoviClientApi.Text(errText);
        if (err.Length != 0)
        {
            // A failure of the library: -1 or a REQ_ERR_* code, and the reason.
            Console.WriteLine("{0}: failed with {1}: {2}", form, result, err);
            return false;
        }
        // An accepted reply: result is the server's own, whatever its value.
        Console.WriteLine("{0}: server result {1}, body \"{2}\"", form, result,
                          Encoding.ASCII.GetString(reply, 0, (int)replyLen));
        return true;
    }

    static int Main()
    {
        byte[] reply = new byte[DoviClientApi.ReplyBodyMax];
        byte[] errText = new byte[DoviClientApi.ErrTextMin];
        uint replyLen = (uint)reply.Length;
        int accepted = 0;

        int result = DoviClientApi.DOVIRA_api_req_netbar_lv(
            1001, 42, "10.1.2.3", reply, ref replyLen, errText, (uint)errText.Length);
        if (Report("ordinary", result, errText, reply, replyLen)) ++accepted;

        replyLen = (uint)reply.Length;
        int extra = 0;
        uint extraLen = 0;
        result = DoviClientApi.DOVIRA_api_req_netbar_lv_ext(
            1002, 43, "10.1.2.4", reply, ref replyLen, errText, (uint)errText.Length,
            ref extra, ref extraLen);
        if (Report("extended", result, errText, reply, replyLen)) ++accepted;
        Console.WriteLine("extended: extra {0}, extra_len {1}", extra, extraLen);

        return accepted == 2 ? 0 : 1;
    }
}
