// Start-up of the encoder: filled in with the core modules.
int main()
{
    return 0;
}
