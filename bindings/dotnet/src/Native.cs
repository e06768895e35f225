using System.Runtime.InteropServices;

namespace Kestrel
{
    // The library's 27 exports, declared once, exactly as kestrel.h declares them: each
    // delegate type is named as its export (the loader looks them up by that name). stdcall
    // is the 32-bit Windows DLL's convention; x86-64 and ARM ignore it, so one declaration
    // serves every platform.
    static class Native
    {
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate int PortOpen(uint portNumber, uint baudRate);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate int PortClose(int port);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort HexToAsc([In] byte[] src, [Out] byte[] dst, uint count);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort AscToHex([MarshalAs(UnmanagedType.LPStr)] string src, [Out] byte[] dst,
                                          uint count);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort PowerOn(int port);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort PowerOff(int port);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort get_status(int port);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort dv_beep(int port, uint beep);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort rd_h4150_block(int port, uint word, [Out] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort rdsn_h4150(int port, [Out] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort rdid_h4150(int port, [Out] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort rdpw_h4150(int port, [Out] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort rdcw_h4150(int port, [Out] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort csc_h4150(int port, [In] byte[] password);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort write_h4150_password(int port, [In] byte[] first, [In] byte[] second);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort write_h4150_block(int port, uint word, [In] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort write_h4150_ptword(int port, [In] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort write_h4150_ctword(int port, [In] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort write_byte(int port, uint word, uint index, uint value);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort write_h4150_buffer(int port, uint start, uint length, [In] byte[] src);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort read_h4150_buffer(int port, uint start, uint length, [Out] byte[] dst);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort read_eep_buffer(int port, uint block, uint offset, uint count,
                                                 [Out] byte[] dst);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort write_eep_buffer(int port, uint block, uint offset, uint count,
                                                  [In] byte[] src);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort Em4469_ReadBlock(int port, uint block, [Out] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort Em4469_WriteBlock(int port, uint block, [In] byte[] data);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort Em4469_Login(int port, [In] byte[] password);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate ushort read_h4100(int port, [Out] byte[] data);
    }

    // The loaded function of export T (a delegate type of Native), set by Library.Load.
    static class Export<T> where T : class
    {
#pragma warning disable 649 // set by reflection
        internal static T Call;
#pragma warning restore 649
    }
}
