/* expect
run init -> 1005 acc int 11
global boot int 5
global inits int 1
global mains int 0
run main -> 1005 acc int 2
run main -> 1005 acc int 4
global inits int 1
run plug 7 "hi" -> 1005 acc int 7
global lastEvent int 7
global lastArg "hi"
run plug 3 0 -> 1005 acc int 3
global argWasNull int 1
*/
// The first run (here OnObjectInit) runs the initialisers first; main may
// loop back to its own first statement; OnPlugEvent takes nEvent and pargs.
int boot = 5;
int inits, mains, lastEvent, argWasNull;
char lastArg[8];

int OnObjectInit()
{
	inits++;
	return 10 + inits;
}

int OnPlugEvent(int nEvent, char* pargs)
{
	lastEvent = nEvent;
	if (pargs == 0) {
		argWasNull = 1;
		return nEvent;
	}
	int i = 0;
	while (pargs[i] && i < 7) {
		lastArg[i] = pargs[i];
		i++;
	}
	return nEvent;
}

int main()
{
top:
	mains++;
	if (mains % 2) goto top;
	return mains;
}
